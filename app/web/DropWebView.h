#pragma once

#include <QList>
#include <QUrl>
#include <QWebEngineView>

#include <functional>

class QDropEvent;

namespace vt {

// The web view that can take dropped files away from the page: a drop carrying file URLs goes to
// onFileDrop first, and when that answers true the page never sees it.
class DropWebView final : public QWebEngineView {
    Q_OBJECT
public:
    explicit DropWebView(QWidget *parent = nullptr);

    std::function<bool(const QList<QUrl> &files)> onFileDrop;

protected:
    // A drop lands on the render child (the focus proxy) when it accepts drops, else on the view.
    void dropEvent(QDropEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Whether onFileDrop took the drop; the page then only learns that the drag left.
    bool takeDrop(QDropEvent *event, QObject *receiver);
    void watch(QObject *child);
};

} // namespace vt
