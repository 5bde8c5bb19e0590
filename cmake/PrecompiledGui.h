// The Core set and the modules of the view model and the screens (cmake/Precompiled.cmake).
#pragma once

#include "PrecompiledCore.h"

#include <QtGui/QClipboard>
#include <QtGui/QColor>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtQml/QQmlEngine>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
