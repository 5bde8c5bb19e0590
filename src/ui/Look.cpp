/*
 * Sets the application-wide Qt Quick Controls style, default font and palette in one pass, for the
 * controls created later to pick up. The font is adapted from the application's current one, while
 * the palette starts from a fresh QPalette.
 */
#include "Look.h"

#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickStyle>

void applyPanelLook()
{
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    QFont font = QGuiApplication::font();
    // Families are tried in order. The current family is read before the list is replaced and
    // stays as the last choice.
    font.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans SC"),
                      QStringLiteral("Source Han Sans SC"), QStringLiteral("PingFang SC"),
                      QStringLiteral("Microsoft YaHei"), font.family()});
    font.setPixelSize(14);
    QGuiApplication::setFont(font);

    // The screens' colour roles are drawn for a light background, whatever the desktop theme.
    QPalette p;
    p.setColor(QPalette::Window, QColor(0xf5, 0xf5, 0xf7));
    p.setColor(QPalette::WindowText, QColor(0x1d, 0x1d, 0x1f));
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(0xf0, 0xf0, 0xf2));
    p.setColor(QPalette::Text, QColor(0x1d, 0x1d, 0x1f));
    p.setColor(QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93));
    p.setColor(QPalette::Button, QColor(0xfb, 0xfb, 0xfd));
    p.setColor(QPalette::ButtonText, QColor(0x1d, 0x1d, 0x1f));
    p.setColor(QPalette::Highlight, QColor(0x0a, 0x5f, 0xd1));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, Qt::white);
    p.setColor(QPalette::ToolTipText, QColor(0x1d, 0x1d, 0x1f));
    p.setColor(QPalette::Link, QColor(0x0a, 0x5f, 0xd1));
    // The calls above name no colour group and so set the disabled colours too; these three must
    // follow them or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x9a, 0x9a, 0x9f));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x9a, 0x9a, 0x9f));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x9a, 0x9a, 0x9f));
    QGuiApplication::setPalette(p);
}
