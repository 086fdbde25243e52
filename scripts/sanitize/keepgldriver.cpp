// Linked into every program of the sanitizer build (and only there).
//
// Mesa's DRI driver leaves a few allocations behind when a program that rendered exits, and unloads
// itself before LeakSanitizer looks: the report then names no module, and no suppression can tell the
// driver's memory from ours. A program that may render (one that loaded the GL dispatch library)
// opens the driver here once more and keeps it mapped to the end: the driver's own data still points at
// those allocations when LeakSanitizer looks, so they count as reachable and need no suppression. The
// driver files are links to one shared object: the loader finds this copy again whichever of the names
// Mesa opens.

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <string>

namespace {

bool keepDriverIn(const std::string &folder) {
    if (folder.empty())
        return false;
    const std::string path = folder + "/swrast_dri.so";
    return dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE) != nullptr;
}

__attribute__((constructor)) void keepGlDriverLoaded() {
    // Programs without OpenGL never load the driver; they are left as they are.
    if (!dlopen("libGLX.so.0", RTLD_LAZY | RTLD_NOLOAD) && !dlopen("libEGL.so.1", RTLD_LAZY | RTLD_NOLOAD))
        return;
    // The folders Mesa searches: LIBGL_DRIVERS_PATH (colon-separated) first, then the built-in one.
    if (const char *paths = std::getenv("LIBGL_DRIVERS_PATH")) {
        const std::string list(paths);
        std::size_t begin = 0;
        while (begin <= list.size()) {
            const std::size_t end = std::min(list.find(':', begin), list.size());
            if (keepDriverIn(list.substr(begin, end - begin)))
                return;
            begin = end + 1;
        }
    }
    keepDriverIn(KB_MESA_DRI_DIR);
}

} // namespace
