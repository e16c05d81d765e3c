/*
 * Offers file drops to onFileDrop before the page can see them, whether they land on the view or
 * on a child widget. watch() puts an event filter on child widgets, and both eventFilter() and
 * dropEvent() hand drops to takeDrop(). A drop that is not taken goes on to the base class.
 */
#include "web/DropWebView.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QMimeData>

namespace vt {

// The render child comes and goes with the page's renderer: the ones the base class made are
// watched here, later ones as they arrive.
DropWebView::DropWebView(QWidget *parent) : QWebEngineView(parent)
{
    for (QObject *child : children())
        watch(child);
}

bool DropWebView::event(QEvent *event)
{
    if (event->type() == QEvent::ChildAdded)
        watch(static_cast<QChildEvent *>(event)->child());
    return QWebEngineView::event(event);
}

void DropWebView::watch(QObject *child)
{
    // ChildAdded can arrive while the child is still being constructed, so nothing beyond its
    // QObject side is used here.
    if (child && child->isWidgetType()) {
        child->removeEventFilter(this);
        child->installEventFilter(this);
    }
}

bool DropWebView::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Drop && takeDrop(static_cast<QDropEvent *>(event), watched))
        return true;
    return QWebEngineView::eventFilter(watched, event);
}

void DropWebView::dropEvent(QDropEvent *event)
{
    if (!takeDrop(event, nullptr))
        QWebEngineView::dropEvent(event);
}

bool DropWebView::takeDrop(QDropEvent *event, QObject *receiver)
{
    QList<QUrl> files;
    if (const QMimeData *data = event->mimeData()) {
        for (const QUrl &url : data->urls()) {
            if (url.isLocalFile())
                files << url;
        }
    }
    // A drop without local files never reaches the callback; one that mixes web links and files
    // passes on the files alone.
    if (files.isEmpty() || !onFileDrop || !onFileDrop(files))
        return false;
    // The page has seen the drag come in but will not see the drop, so without a leave event it
    // would go on showing a drag in progress. When sent to a child, the event passes through
    // eventFilter() again, which lets it by because it is no drop.
    QDragLeaveEvent leave;
    if (receiver)
        QCoreApplication::sendEvent(receiver, &leave);
    else
        QWebEngineView::dragLeaveEvent(&leave);
    event->acceptProposedAction();
    return true;
}

} // namespace vt
