#pragma once

#include <QStringList>

namespace kb::theme {

// The font files shipped with the program, as resource paths.
QStringList fontFiles();

// Registers the shipped fonts and the fallback families of "Inter" and "Poppins". Yields the files
// that could not be registered (the fallbacks then apply). Call once, after the application object
// exists and before the first view.
QStringList registerFonts();

// The two halves of registerFonts, for a start-up that reads the files on a thread of its own: the font
// database may be used from any thread, the fallback table only from the UI thread.
QStringList registerFontFiles();
void addFontFallbacks();

// Reads the brand mark once and drops the picture: the first image read loads the image plug-ins (every
// one of them is looked at), which start-up thus does on a thread of its own rather than while the first
// page is made. May run on any thread.
void loadImagePlugins();

// Selects our look's base, Qt Quick Controls Basic, whatever the platform's default. Must run before
// any QML imports QtQuick.Controls.
void useBasicStyle();

} // namespace kb::theme
