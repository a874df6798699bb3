// A stand-in for Windows' bcryptprimitives.dll, which Wine 8 lacks: the Go runtime (1.22 and newer) loads
// it at start for ProcessPrng and stops when it is missing. It forwards to BCryptGenRandom, which Wine has.
// scripts/setup-windows builds it into the test Wine prefix's system32; it is never part of the tool.
#include <windows.h>
#include <bcrypt.h>

BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T len) {
    while (len > 0) {
        ULONG n = len > 0x40000000 ? 0x40000000 : (ULONG)len;
        if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return FALSE;
        data += n;
        len -= n;
    }
    return TRUE;
}
