#include "Rendering.h"

#include <QDir>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace {

bool renderNodePresent()
{
#if defined(Q_OS_LINUX)
    return !QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System).isEmpty();
#else
    // Windows and macOS always offer a hardware path (Direct3D, Metal).
    return true;
#endif
}

} // namespace

bool wantsSoftwareScene(bool backendVariableSet, bool renderNodePresent, bool softwareGlForced)
{
    // QT_QUICK_BACKEND / QSG_RHI_BACKEND are the override: Qt then decides as it documents.
    if (backendVariableSet)
        return false;
    // Without a GPU, OpenGL is Mesa's llvmpipe: a JIT compiler and its buffers loaded to draw
    // a 660x560 panel of text that the software renderer draws faster and in far less memory.
    return !renderNodePresent || softwareGlForced;
}

QString chooseSceneGraphBackend()
{
    const bool variableSet = !qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")
        || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND");
    const bool forcedSoftwareGl = qEnvironmentVariableIntValue("LIBGL_ALWAYS_SOFTWARE") != 0;
    if (wantsSoftwareScene(variableSet, renderNodePresent(), forcedSoftwareGl)) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return QStringLiteral("software");
    }
    return QStringLiteral("default");
}
