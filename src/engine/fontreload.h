#pragma once

// Makes the toolkit read the system's fonts again (after fonts were installed or removed while the
// program runs), keeping the fonts the application registered itself.
void reloadSystemFonts();
