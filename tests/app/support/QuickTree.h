// Reading a Qt Quick view's object tree: items by object name and whether they are on screen.
#pragma once

#include <QList>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QRectF>
#include <QString>

namespace vt::test {

// Every item so named at or below `root`, depth first.
inline QList<QQuickItem *> itemsNamed(QQuickItem *root, const QString &name)
{
    QList<QQuickItem *> found;
    if (!root)
        return found;
    if (root->objectName() == name)
        found << root;
    for (QQuickItem *child : root->childItems())
        found += itemsNamed(child, name);
    return found;
}

inline QQuickItem *itemNamed(QQuickItem *root, const QString &name)
{
    const auto found = itemsNamed(root, name);
    return found.isEmpty() ? nullptr : found.first();
}

// Shown: visible itself and in all its ancestors.
inline bool shown(QQuickItem *item) { return item && item->isVisible(); }

// The view draws only within its window's surface: an item mapped outside it is cut off.
inline bool insideSurface(QQuickWidget *view, QQuickItem *item)
{
    const QRectF surface(QPointF(0, 0), view->quickWindow()->size());
    return item && surface.contains(item->mapRectToScene(item->boundingRect()));
}

} // namespace vt::test
