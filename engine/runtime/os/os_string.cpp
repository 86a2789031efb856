/*
 * Forwards text searches, copying, joining and comparing to the C library, casting const away from
 * search results so callers can write through them when the text itself is writable.
 */
#include "engine/runtime/os/os_string.h"

#include <cstring>

char* VlOsStringFindChar(const char* s, int32_t c)
{
    return const_cast<char*>(std::strchr(s, c));
}

char* VlOsStringFindLastChar(const char* s, int32_t c)
{
    return const_cast<char*>(std::strrchr(s, c));
}

char* VlOsStringFindCharSet(const char* s, const char* set)
{
    return const_cast<char*>(std::strpbrk(s, set));
}

char* VlOsStringFindString(const char* s, const char* pattern)
{
    return const_cast<char*>(std::strstr(s, pattern));
}

int32_t VlOsStringCopy(char* dst, const char* src, uint32_t n)
{
    // Pads a shorter text with zeros up to n, but writes no terminator when src has n or more
    // characters.
    std::strncpy(dst, src, n);
    return 0;
}

char* VlOsStringConcat(char* dst, const char* src)
{
    return std::strcat(dst, src);
}

int32_t VlOsStringEqual(const char* a, const char* b, uint32_t n)
{
    const int r = std::strncmp(a, b, n);
    if (r == 0) return 0;
    return r > 0 ? -100 : -101;
}
