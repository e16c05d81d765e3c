#pragma once

#include <QSize>
#include <QString>
#include <QUrl>
#include <QWidget>

class QQuickWidget;

namespace vt {

// A widget showing one Qt Quick view edge to edge that follows the view's root item as its
// implicit size changes; each kind of window says in fitToContent() how it follows.
class QuickHost : public QWidget {
    Q_OBJECT
public:
    ~QuickHost() override;

    QQuickWidget *quickWidget() const { return m_quick; }
    // The root item of the view, for reading its tree.
    QObject *rootObject() const;

protected:
    explicit QuickHost(QWidget *parent = nullptr, Qt::WindowFlags flags = {});

    // Loads `source` with `context` under `name`. A view that fails to load or draw says so in
    // warnings that start with `label`.
    void load(const QUrl &source, const QString &name, QObject *context, const QString &label);
    // The root item's implicit size, rounded up; invalid while there is no root.
    QSize contentSize() const;
    // Gives the view its content's size; false when it has it already or there is no root.
    bool fitViewToContent();
    // Called, queued, after the root's implicit size changed.
    virtual void fitToContent() = 0;

private:
    QQuickWidget *m_quick;
};

} // namespace vt
