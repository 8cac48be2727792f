#pragma once

#include <QAccessible>
#include <QApplication>
#include <QStringList>
#include <QWidget>

// The objects below interface that screen readers would take for the focus: those that say they
// are focused, but for the widgets that only contain it or hand their focus on to another.
inline QStringList FocusClaims(QAccessibleInterface* interface)
{
    QStringList claims;
    auto* widget = qobject_cast<QWidget*>(interface->object());
    if (interface->state().focused && (!widget || widget == QApplication::focusWidget()))
        claims << interface->text(QAccessible::Name);
    for (int i = 0; i < interface->childCount(); ++i) {
        if (QAccessibleInterface* child = interface->child(i))
            claims += FocusClaims(child);
    }
    return claims;
}
