#include "fontreload.h"

#include <QByteArray>
#include <QFontDatabase>
#include <QLoggingCategory>

#if defined(KB_ENGINE_FONTCONFIG)
#include <fontconfig/fontconfig.h>
#endif

Q_LOGGING_CATEGORY(lcFonts, "kb.engine.fonts")

namespace {

const unsigned char refreshFont[] = {
#include "refreshfont.inc"
};

} // namespace

void reloadSystemFonts() {
#if defined(KB_ENGINE_FONTCONFIG)
    // Fontconfig keeps the font list it read at start; only a re-initialisation rescans the folders.
    if (!FcInitReinitialize())
        qCWarning(lcFonts) << "fontconfig could not read its configuration again";
#endif
    // The toolkit caches the platform's font list and offers no public call to drop it; adding and
    // removing an application font is the public path that does, and the application's own fonts
    // stay registered.
    const QByteArray font = QByteArray::fromRawData(reinterpret_cast<const char *>(refreshFont),
                                                    static_cast<qsizetype>(sizeof(refreshFont)));
    const int id = QFontDatabase::addApplicationFontFromData(font);
    if (id < 0) {
        qCWarning(lcFonts) << "could not refresh the font list";
        return;
    }
    QFontDatabase::removeApplicationFont(id);
}
