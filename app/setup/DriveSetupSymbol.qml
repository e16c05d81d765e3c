import QtQuick

// The wizard's symbols, drawn: the desktop's icon themes need an SVG loader we do not ship.
// name: "checkmark", "drive", "gearshape" or "cursorarrow"; drawn in `color` in a square of `size`.
Canvas {
    id: symbol
    property string name
    property color color: "white"
    property real size: 16
    property real weight: 2
    width: size
    height: size
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onSizeChanged: requestPaint()

    onPaint: {
        const g = getContext("2d")
        const s = size
        g.reset()
        g.strokeStyle = color
        g.fillStyle = color
        g.lineWidth = Math.max(1, weight * s / 16)
        g.lineCap = "round"
        g.lineJoin = "round"
        if (name === "checkmark") {
            g.beginPath()
            g.moveTo(s * 0.18, s * 0.54)
            g.lineTo(s * 0.42, s * 0.76)
            g.lineTo(s * 0.84, s * 0.26)
            g.stroke()
        } else if (name === "drive") {
            // A drive with its connection line below.
            g.beginPath()
            g.roundedRect(s * 0.1, s * 0.22, s * 0.8, s * 0.38, s * 0.08, s * 0.08)
            g.stroke()
            g.beginPath()
            g.arc(s * 0.72, s * 0.41, s * 0.05, 0, 2 * Math.PI)
            g.fill()
            g.beginPath()
            g.moveTo(s * 0.5, s * 0.6)
            g.lineTo(s * 0.5, s * 0.8)
            g.moveTo(s * 0.15, s * 0.8)
            g.lineTo(s * 0.85, s * 0.8)
            g.stroke()
        } else if (name === "gearshape") {
            const c = s / 2
            g.beginPath()
            for (let i = 0; i < 8; ++i) {
                const a = i * Math.PI / 4
                g.moveTo(c + Math.cos(a) * s * 0.3, c + Math.sin(a) * s * 0.3)
                g.lineTo(c + Math.cos(a) * s * 0.45, c + Math.sin(a) * s * 0.45)
            }
            g.stroke()
            g.beginPath()
            g.arc(c, c, s * 0.28, 0, 2 * Math.PI)
            g.stroke()
            g.beginPath()
            g.arc(c, c, s * 0.1, 0, 2 * Math.PI)
            g.stroke()
        } else if (name === "cursorarrow") {
            g.beginPath()
            g.moveTo(s * 0.2, s * 0.1)
            g.lineTo(s * 0.2, s * 0.82)
            g.lineTo(s * 0.4, s * 0.64)
            g.lineTo(s * 0.55, s * 0.92)
            g.lineTo(s * 0.66, s * 0.86)
            g.lineTo(s * 0.52, s * 0.6)
            g.lineTo(s * 0.78, s * 0.6)
            g.closePath()
            g.fillStyle = "white"
            g.fill()
            g.lineWidth = Math.max(1, s / 16)
            g.strokeStyle = "black"
            g.stroke()
        }
    }
}
