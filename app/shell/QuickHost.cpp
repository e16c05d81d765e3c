/*
 * Hosts a Qt Quick view inside a widget and reports or applies the size its content asks for.
 * Subclasses call load() once the widget exists; from then on changes of the root's implicit size
 * arrive, queued, at their fitToContent(), which can use contentSize() and fitViewToContent().
 */
#include "shell/QuickHost.h"

#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWidget>
#include <QVBoxLayout>
#include <QtMath>

namespace vt {

QuickHost::QuickHost(QWidget *parent, Qt::WindowFlags flags) : QWidget(parent, flags), m_quick(new QQuickWidget(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_quick);
    m_quick->setResizeMode(QQuickWidget::SizeRootObjectToView);
}

QuickHost::~QuickHost()
{
    // The view's bindings read its context objects, children of this widget, until the view is gone.
    delete m_quick;
}

QObject *QuickHost::rootObject() const { return m_quick->rootObject(); }

void QuickHost::load(const QUrl &source, const QString &name, QObject *context, const QString &label)
{
    // Set before the source, because bindings in the view look up this name as soon as it is
    // loaded.
    m_quick->rootContext()->setContextProperty(name, context);
    m_quick->setSource(source);
    if (m_quick->status() != QQuickWidget::Ready) {
        for (const QQmlError &error : m_quick->errors())
            qWarning("%s: %s", qPrintable(label), qPrintable(error.toString()));
    }
    connect(m_quick, &QQuickWidget::sceneGraphError, this, [label](QQuickWindow::SceneGraphError, const QString &message) {
        qWarning("%s: %s", qPrintable(label), qPrintable(message));
    });
    // Queued: the size settles while the view polishes, and a resize given then never reaches
    // the render surface.
    if (auto *root = qobject_cast<QQuickItem *>(m_quick->rootObject())) {
        connect(root, &QQuickItem::implicitWidthChanged, this, &QuickHost::fitToContent, Qt::QueuedConnection);
        connect(root, &QQuickItem::implicitHeightChanged, this, &QuickHost::fitToContent, Qt::QueuedConnection);
    }
}

QSize QuickHost::contentSize() const
{
    auto *root = qobject_cast<QQuickItem *>(m_quick->rootObject());
    // Rounded up so that fractions are not cut off: 320.2 by 99.5 gives 321 by 100.
    return root ? QSize(qCeil(root->implicitWidth()), qCeil(root->implicitHeight())) : QSize();
}

bool QuickHost::fitViewToContent()
{
    const QSize wanted = contentSize();
    // Without a root the size is invalid and the view stays as it is. An unchanged size returns
    // false, which tells the caller that nothing was resized.
    if (!wanted.isValid() || wanted == m_quick->size())
        return false;
    m_quick->setFixedSize(wanted);
    return true;
}

} // namespace vt
