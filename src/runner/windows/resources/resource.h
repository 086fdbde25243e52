// Resource ids of varnholt_kb.exe.
#pragma once

#define IDI_APP_ICON 101
