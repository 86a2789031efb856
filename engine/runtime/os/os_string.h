// OS layer of the engine's text helpers: thin wrappers of the C library's
// string functions. Only the runtime's text module calls them; no argument
// checks here (the generic layer does them).
#pragma once

#include <cstdint>

char* VlOsStringFindChar(const char* s, int32_t c);
char* VlOsStringFindLastChar(const char* s, int32_t c);
char* VlOsStringFindCharSet(const char* s, const char* set);
char* VlOsStringFindString(const char* s, const char* pattern);
// strncpy; 0.
int32_t VlOsStringCopy(char* dst, const char* src, uint32_t n);
char* VlOsStringConcat(char* dst, const char* src);
// strncmp mapped to 0 equal, -100 a after b, -101 a before b.
int32_t VlOsStringEqual(const char* a, const char* b, uint32_t n);
