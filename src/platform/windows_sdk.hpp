#pragma once

// <windows.h> as this library includes it everywhere: without min/max macros and
// without the rarely used parts of the API.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
