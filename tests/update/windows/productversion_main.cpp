// Prints the product version that the update controller reads from the running executable.
#include "app/update/winproductversion.h"

#include <cstdio>

int main() {
    const auto version = kb::executableProductVersion();
    if (!version) {
        std::printf("no product version\n");
        return 1;
    }
    std::wprintf(L"product version [%ls]\n", version->c_str());
    return 0;
}
