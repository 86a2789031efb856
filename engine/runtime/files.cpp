// Files and directories over the OS layer.
// Divisions: names, folders, files, tokens, dated history copies, state-file
// saves, directory search, system identification.
#include "engine/runtime/files.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/runtime/context.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/status.h"
#include "engine/runtime/text.h"

namespace {

// Set by VlSystemIdSetPath and tried by VlSystemIdGet before the default file; skipped while
// empty.
char gSystemIdPath[VLFILE_PATH_SIZE] = "";
char gAppName[VLFILE_PATH_SIZE] = "<unknown>";

// Length of text, stopping once it reaches limit (so huge texts cost nothing).
uint32_t BoundedLength(const char* text, uint32_t limit)
{
    uint32_t n = 0;
    while (n < limit && text[n] != '\0') ++n;
    // A result equal to limit means the text is that long or longer, which is how callers tell an
    // overlong path from one that fits.
    return n;
}

// Cuts source to capacity - 1 characters and terminates it: with capacity 5, "abcdefg" is stored
// as "abcd". A capacity of 0 has no room even for the terminator, so nothing is written.
void CopyBounded(char* dest, uint32_t capacity, const char* source)
{
    if (capacity == 0) return;
    const uint32_t n = BoundedLength(source, capacity - 1);
    memcpy(dest, source, n);
    dest[n] = '\0';
}

}  // namespace

// ---- Names ----

int32_t VlFileNameCopy(char* dest, const char* source)
{
    if (dest == nullptr || source == nullptr) return VL_ERR_ARGUMENT;
    // dest has to be a full path buffer of VLFILE_PATH_SIZE bytes, whatever the length of source;
    // a longer name is cut without an error.
    CopyBounded(dest, VLFILE_PATH_SIZE, source);
    return VL_OK;
}

int32_t VlFileNameAddExt(char* name, const char* extension)
{
    if (name == nullptr || extension == nullptr) return VL_ERR_ARGUMENT;
    // Both lengths stop at VLFILE_PATH_SIZE, so their sum cannot overflow. A name of 255
    // characters with a 4-character extension gives 259 and fits; one of 256 gives 260 and is
    // refused with the name unchanged. No dot is added, so the extension has to bring its own.
    const uint32_t n = BoundedLength(name, VLFILE_PATH_SIZE);
    const uint32_t e = BoundedLength(extension, VLFILE_PATH_SIZE);
    // The name buffer is a 260-byte path buffer: the result must fit with its zero.
    if (n + e >= VLFILE_PATH_SIZE) return VL_ERR_ARGUMENT;
    memcpy(name + n, extension, e);
    name[n + e] = '\0';
    return VL_OK;
}

int32_t VlFileRemovePathEndDelimiter(char* path)
{
    if (path == nullptr) return VL_ERR_ARGUMENT;
    const uint32_t n = BoundedLength(path, VLFILE_PATH_SIZE);
    // At most one delimiter is removed: "a/b//" becomes "a/b/", and a lone "/" becomes an empty
    // path.
    if (n > 0 && path[n - 1] == VLFILE_DIR_DELIMITER[0]) path[n - 1] = '\0';
    return VL_OK;
}

// Cuts path into the folder with its closing separator, the name, and the extension without its
// dot. "/data/a.b/file.tar.gz" gives "/data/a.b/", "file.tar" and "gz", because the last separator
// and the last dot decide.
int32_t VlFileNameSplit(const char* path, char* folder, uint32_t folderCapacity, char* name, uint32_t nameCapacity,
                        char* extension, uint32_t extensionCapacity)
{
    if (path == nullptr || folder == nullptr || name == nullptr || extension == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    const char* dot = strrchr(path, '.');
    const char* slash = strrchr(path, '\\');
    // The forward slash counts only when the path has no backslash at all.
    if (slash == nullptr) slash = strrchr(path, '/');
    const char* nameStart = slash != nullptr ? slash + 1 : path;
    // A dot in a folder name starts no extension: in "/a.b/c" the last dot lies before the name,
    // so the name is "c" and the extension stays empty.
    if (dot != nullptr && dot < nameStart) dot = nullptr;
    const char* nameEnd = dot != nullptr ? dot : path + strlen(path);

    // A part that is too long is cut to its capacity without an error, and a capacity of 0 leaves
    // that output untouched.
    auto copyPart = [](char* out, uint32_t capacity, const char* from, const char* to) {
        if (capacity == 0) return;
        uint32_t n = static_cast<uint32_t>(to - from);
        if (n > capacity - 1) n = capacity - 1;
        memcpy(out, from, n);
        out[n] = '\0';
    };
    copyPart(folder, folderCapacity, path, nameStart);
    copyPart(name, nameCapacity, nameStart, nameEnd);
    // Without a dot, nameEnd is already the end of path, so the extension gets an empty range and
    // becomes an empty string.
    copyPart(extension, extensionCapacity, dot != nullptr ? dot + 1 : nameEnd, path + strlen(path));
    return VL_OK;
}

int32_t VlFileBasePath(char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0) return VL_ERR_ARGUMENT;
    // This procfs link names the running executable. Cutting behind the last "/" leaves its folder
    // with the delimiter kept, so "/opt/app/engine" becomes "/opt/app/" and a file name can be
    // appended directly.
    const int32_t n = VlOsReadLink("/proc/self/exe", buffer, size);
    if (n < 0) {
        buffer[0] = '\0';
        return n;
    }
    char* last = strrchr(buffer, '/');
    if (last != nullptr) last[1] = '\0';
    return VL_OK;
}

int32_t VlFileAppName(char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0) return VL_ERR_ARGUMENT;
    CopyBounded(buffer, size, gAppName);
    return VL_OK;
}

int32_t VlFileAppNameSet(const char* name)
{
    if (name == nullptr) return VL_ERR_ARGUMENT;
    CopyBounded(gAppName, sizeof gAppName, name);
    return VL_OK;
}

// ---- Folders ----

int32_t VlFileMkDir(const char* path)
{
    if (path == nullptr) return VL_ERR_ARGUMENT;
    // The limit is one above the longest accepted length, so that a path which is too long shows
    // up as VLFILE_PATH_SIZE + 1.
    const uint32_t n = BoundedLength(path, VLFILE_PATH_SIZE + 1);
    if (n == 0 || n > VLFILE_PATH_SIZE) return VL_ERR_ARGUMENT;

    const uint32_t diskLength = static_cast<uint32_t>(strlen(VLFILE_DEFAULT_DISK));
    char folder[VLFILE_PATH_SIZE + 8];
    int32_t result = VL_OK;
    // Every "/" after the first character closes one folder; the part behind the
    // last "/" is a file name and is not created.
    for (uint32_t i = 1; i < n; ++i) {
        // For "/data/log/x.txt" the loop stops at index 5 and index 9 and creates "/data" and then
        // "/data/log", each with the default disk in front. Parents come first because a folder
        // can only be made inside an existing one.
        if (path[i] != VLFILE_DIR_DELIMITER[0]) continue;
        if (diskLength + i >= sizeof folder) return VL_ERR_ARGUMENT;
        memcpy(folder, VLFILE_DEFAULT_DISK, diskLength);
        memcpy(folder + diskLength, path, i);
        folder[diskLength + i] = '\0';
        result = VlOsFileMkDir(folder);
        // A folder that already exists is no obstacle to creating the ones below it, so only other
        // errors end the loop.
        if (result < 0 && result != VL_ERR_EXISTS) return result;
    }
    // This is the result for the deepest folder: VL_ERR_EXISTS when it was already there, which
    // callers have to accept as success, and VL_OK when the path named no folder to create.
    return result;
}

int32_t VlFolderRename(const char* oldPath, const char* newPath)
{
    // Folders go through the same checks and the same OS call as files.
    return VlFileRename(oldPath, newPath);
}

// ---- Files ----

int32_t VlFileOpen(const char* path, VlFileHandle* pHandle, uint32_t type, uint32_t access)
{
    // The upper bounds on type and access also protect the two letter tables below, which are
    // indexed with them.
    if (path == nullptr || path[0] == '\0' || pHandle == nullptr || type > VLFILE_TYPE_NONE ||
        access > VLFILE_ACCESS_UPDATE) {
        return VL_ERR_ARGUMENT;
    }
    // The order of the letters has to follow the numeric values of the access and type constants;
    // a new constant needs its entry here and a new bound in the check above.
    static constexpr char kAccessLetter[] = {'r', 'w', 'a', 'r'};
    static constexpr char kTypeLetter[] = {'b', 't', '\0'};
    // The longest mode has three characters, an access letter, a type letter and "+", so the
    // fourth byte remains as the terminator.
    char mode[4] = {};
    int m = 0;
    mode[m++] = kAccessLetter[access];
    if (kTypeLetter[type] != '\0') mode[m++] = kTypeLetter[type];
    if (access == VLFILE_ACCESS_UPDATE) mode[m++] = '+';
    *pHandle = nullptr;
    // The OS layer's own code is not passed on: an open that fails here gives VL_ERR_FILE_OPEN and
    // a null handle.
    if (VlOsFileOpen(path, mode, pHandle) < 0 || *pHandle == nullptr) {
        *pHandle = nullptr;
        return VL_ERR_FILE_OPEN;
    }
    return VL_OK;
}

int32_t VlFileClose(VlFileHandle* pHandle)
{
    if (pHandle == nullptr) return VL_ERR_ARGUMENT;
    // Closing a null handle succeeds, so clean-up code may close a handle that was closed before
    // or not opened at all.
    if (*pHandle == nullptr) return VL_OK;
    // The C library releases the stream even when its close fails (buffered
    // data lost): the handle is gone either way and must never be closed again.
    const int32_t closed = VlOsFileClose(*pHandle);
    *pHandle = nullptr;
    return closed < 0 ? VL_ERR_FAILED : VL_OK;
}

int32_t VlFileFlush(VlFileHandle handle)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    return VlOsFileFlush(handle) < 0 ? VL_ERR_FAILED : VL_OK;
}

uint32_t VlFileRead(void* buffer, uint32_t itemSize, uint32_t count, VlFileHandle handle)
{
    // Bad arguments give 0 items, the same answer as at the end of the file.
    if (buffer == nullptr || handle == nullptr || itemSize == 0 || count == 0) return 0;
    return VlOsFileRead(buffer, itemSize, count, handle);
}

uint32_t VlFileWrite(const void* buffer, uint32_t itemSize, uint32_t count, VlFileHandle handle)
{
    if (buffer == nullptr || handle == nullptr || itemSize == 0 || count == 0) return 0;
    return VlOsFileWrite(buffer, itemSize, count, handle);
}

int32_t VlFileSeek(VlFileHandle handle, int32_t offset, int32_t origin)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    // An unknown origin is taken as the start of the file instead of being refused.
    if (origin != VLFILE_SEEK_END && origin != VLFILE_SEEK_CURRENT) origin = VLFILE_SEEK_START;
    return VlOsFileSeek(handle, offset, origin) < 0 ? VL_ERR_FAILED : VL_OK;
}

int32_t VlFileDelete(const char* path)
{
    if (path == nullptr) return VL_ERR_ARGUMENT;
    const uint32_t n = BoundedLength(path, VLFILE_PATH_SIZE);
    // An empty or overlong path gives VL_ERR_FAILED here, while VlFileRename answers such a path
    // with VL_ERR_ARGUMENT.
    if (n == 0 || n >= VLFILE_PATH_SIZE) return VL_ERR_FAILED;
    return VlOsFileDelete(path);
}

int32_t VlFileRename(const char* oldPath, const char* newPath)
{
    if (oldPath == nullptr || newPath == nullptr) return VL_ERR_ARGUMENT;
    const uint32_t a = BoundedLength(oldPath, VLFILE_PATH_SIZE + 1);
    const uint32_t b = BoundedLength(newPath, VLFILE_PATH_SIZE + 1);
    if (a == 0 || a > VLFILE_PATH_SIZE || b == 0 || b > VLFILE_PATH_SIZE) return VL_ERR_ARGUMENT;
    // Equal names are settled without asking the OS, so this succeeds even when no such file
    // exists.
    if (strcmp(oldPath, newPath) == 0) return VL_OK;
    return VlOsFileRename(oldPath, newPath);
}

int32_t VlFileCopy(const char* source, const char* destination)
{
    // Copying a file to its own name is refused, because opening the destination for writing would
    // empty the source before it is read.
    if (source == nullptr || destination == nullptr || source[0] == '\0' || destination[0] == '\0' ||
        strcmp(source, destination) == 0) {
        return VL_ERR_ARGUMENT;
    }
    VlFileHandle in = nullptr;
    VlFileHandle out = nullptr;
    if (VlFileOpen(source, &in, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ) < 0) return VL_ERR_FILE_OPEN;
    if (VlFileOpen(destination, &out, VLFILE_TYPE_BINARY, VLFILE_ACCESS_WRITE) < 0) {
        VlFileClose(&in);
        return VL_ERR_FILE_OPEN;
    }
    uint8_t block[VLFILE_COPY_BLOCK];
    int32_t result = VL_OK;
    for (;;) {
        // With an item size of 1 the returned count is in bytes, so a last block that is only
        // partly filled is written at its true length.
        const uint32_t got = VlFileRead(block, 1, sizeof block, in);
        if (got == 0) break;
        if (VlFileWrite(block, 1, got, out) != got) {
            result = VL_ERR_FILE_SHORT_WRITE;
            break;
        }
    }
    VlFileClose(&in);
    // Buffered data may reach the disk only at the close, so a failed close of the output counts
    // as a short write. The input was only read, and the result of its close does not matter.
    if (VlFileClose(&out) < 0 && result == VL_OK) result = VL_ERR_FILE_SHORT_WRITE;
    // Half a copy is no copy: it must not pass for one later.
    if (result < 0) VlOsFileDelete(destination);
    return result;
}

int32_t VlFileIsExists(const char* path)
{
    VlFileHandle handle = nullptr;
    // A file exists here only if it can be opened for reading, so one the process may not read
    // counts as absent, and so does a null or empty path.
    if (VlFileOpen(path, &handle, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ) < 0) return 0;
    VlFileClose(&handle);
    return 1;
}

int32_t VlFileSize(const char* path, uint32_t* pSize)
{
    if (path == nullptr || pSize == nullptr) return VL_ERR_ARGUMENT;
    if (path[0] == '\0') return VL_ERR_FAILED;
    uint64_t size = 0;
    const int32_t result = VlOsFileSize(path, &size);
    if (result < 0) return result;
    *pSize = static_cast<uint32_t>(size);
    return VL_OK;
}

int32_t VlFileGetFreeSpace(const char* path, uint32_t* pBytes)
{
    if (path == nullptr || pBytes == nullptr) return VL_ERR_ARGUMENT;
    if (BoundedLength(path, VLFILE_PATH_SIZE + 1) > VLFILE_PATH_SIZE) return VL_ERR_ARGUMENT;
    uint64_t blockSize = 0;
    uint64_t freeBlocks = 0;
    const int32_t result = VlOsFileFreeSpace(path, &blockSize, &freeBlocks);
    if (result < 0) return result;
    *pBytes = static_cast<uint32_t>(blockSize * freeBlocks);  // 32-bit product, as callers expect
    return VL_OK;
}

int32_t VlFprintf(VlFileHandle handle, const char* format, ...)
{
    if (handle == nullptr || format == nullptr) return 0;
    char text[512];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the full text would have. Output of 512 characters or more is
    // therefore cut to the 511 that fit beside the terminator, and the function returns the bytes
    // actually written.
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0) return 0;
    const uint32_t length = n < static_cast<int>(sizeof text) ? static_cast<uint32_t>(n) : sizeof text - 1;
    return static_cast<int32_t>(VlFileWrite(text, 1, length, handle));
}

int32_t VlFscanf(VlFileHandle, const char*, ...)
{
    return 0;
}

// ---- Tokens ----

namespace {

bool ReadChar(VlFileHandle handle, char* c)
{
    return VlOsFileRead(c, 1, 1, handle) == 1;
}

bool IsDelimiter(char c, const char* delimiters)
{
    // strchr also finds the terminator of the delimiter list, so without the first test a zero
    // byte from the file would pass for a delimiter.
    return c != '\0' && strchr(delimiters, c) != nullptr;
}

// A number token into a zeroed buffer (so it is terminated).
int32_t ReadNumberToken(VlFileHandle handle, const char* delimiters, char (&token)[VLFILE_TOKEN_MAX + 1])
{
    memset(token, 0, sizeof token);
    // The reader gets one byte less than the buffer holds, so the last zero survives even a token
    // of full length.
    return VlFileReadToken(handle, token, VLFILE_TOKEN_MAX, delimiters);
}

}  // namespace

// Skips leading delimiters, then collects characters up to the next delimiter, the end of the file
// or capacity. The delimiter that ends a token is consumed: with ";" as delimiter, "12;;7" gives
// "12" and then "7". No terminator is written, so a caller needs *pLength or a zeroed buffer with
// a spare byte. A token longer than capacity is split, and its rest comes with the next call.
int32_t VlFileReadToken(VlFileHandle handle, char* token, uint32_t capacity, const char* delimiters, uint32_t* pLength)
{
    // Cleared before the argument check, so the length is 0 after an error too.
    if (pLength != nullptr) *pLength = 0;
    if (handle == nullptr || token == nullptr || delimiters == nullptr || capacity == 0) return VL_ERR_ARGUMENT;
    char c = 0;
    do {
        // The file ended before a token began; an end of file inside a token still returns that
        // token.
        if (!ReadChar(handle, &c)) return VL_ERR_NOT_FOUND;
    } while (IsDelimiter(c, delimiters));
    uint32_t n = 0;
    token[n++] = c;
    while (n < capacity && ReadChar(handle, &c) && !IsDelimiter(c, delimiters)) token[n++] = c;
    if (pLength != nullptr) *pLength = n;
    return VL_OK;
}

int32_t VlFileScanInt(VlFileHandle handle, int32_t* pValue, const char* delimiters)
{
    if (pValue == nullptr) return VL_ERR_ARGUMENT;
    char token[VLFILE_TOKEN_MAX + 1];
    const int32_t read = ReadNumberToken(handle, delimiters, token);
    if (read < 0) return read;
    const char* p = token;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    // Summed negative, where the range reaches one further.
    int64_t value = 0;
    // "-128" runs through -1, -12 and -128. Reading stops at the first character that is no digit,
    // without an error, so "12x" gives 12 and a token without digits gives 0.
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 - (*p - '0');
        // Checked after each digit, so value is at least INT32_MIN before the next multiplication
        // and the 64-bit sum cannot overflow, however many digits follow.
        if (value < INT32_MIN) return VL_ERR_RANGE;
    }
    // "2147483648" sums to INT32_MIN, which has no positive counterpart in 32 bits; with a minus
    // sign in front the same digits are valid.
    if (!negative && value == INT32_MIN) return VL_ERR_RANGE;
    *pValue = static_cast<int32_t>(negative ? value : -value);
    return VL_OK;
}

int32_t VlFileScanDouble(VlFileHandle handle, double* pValue, const char* delimiters)
{
    if (pValue == nullptr) return VL_ERR_ARGUMENT;
    char token[VLFILE_TOKEN_MAX + 1];
    const int32_t read = ReadNumberToken(handle, delimiters, token);
    if (read < 0) return read;
    return VlStringToDouble(token, pValue);
}

int32_t VlFileSkip(VlFileHandle handle)
{
    if (handle == nullptr) return VL_ERR_ARGUMENT;
    char c = 0;
    // Passes over a run of "+" characters. A file that ends within the run is a success as well.
    while (ReadChar(handle, &c)) {
        if (c == '+') continue;
        // Put the first other character back for the next read.
        return VlOsFileSeek(handle, -1, VLFILE_SEEK_CURRENT) < 0 ? VL_ERR_FAILED : VL_OK;
    }
    return VL_OK;
}

// ---- Dated history copies ----

int32_t VlFileHistorySave(const char* name, const void* data, uint32_t length, const AgpsTime* gpsTime)
{
    if (name == nullptr || data == nullptr || gpsTime == nullptr) return VL_ERR_ARGUMENT;
    if (length == 0) return VL_ERR_FAILED;
    // The name becomes the tail of a file name; a "/" in it would point into a folder that is not
    // created here.
    if (name[0] == '\0' || strchr(name, '/') != nullptr) return VL_ERR_ARGUMENT;
    VlSystemTime cal{};
    const int32_t converted = VlTimeGpsToSystem(gpsTime, &cal);
    if (converted < 0) return converted;
    void* base = nullptr;
    // The base folder is the string registered in the context under "PATH". It is joined to the
    // year without a delimiter, so it has to end with one.
    if (VlContextGet("PATH", &base) != VL_OK || base == nullptr) return VL_ERR_NOT_FOUND;
    const char* folder = static_cast<const char*>(base);
    const char d = VLFILE_DIR_DELIMITER[0];
    const int year = cal.year;
    // Month and day count from 0 in the converted time, so both are raised by one for the folder
    // names.
    const int month = cal.month + 1;
    const int day = cal.day + 1;
    char dated[VLFILE_PATH_SIZE];
    // Year 2024, month 2 and day 4 give "2024/03/05/" behind the base folder. The closing
    // delimiter is needed: VlFileMkDir creates only folders closed by one, and without it the day
    // folder would be left out.
    const int32_t n = VlStringFormat(dated, sizeof dated, "%s%04d%c%02d%c%02d%c", folder, year, d, month, d, day, d);
    if (n <= 0 || static_cast<uint32_t>(n) >= sizeof dated) return VL_ERR_RANGE;
    const int32_t made = VlFileMkDir(dated);
    // From the second save of a day on, the folder is already there.
    if (made < 0 && made != VL_ERR_EXISTS) return made;
    char path[VLFILE_PATH_SIZE];
    // The time comes first with two digits per field, as in "101502_name" for 10:15:02, so sorting
    // by name puts a day's copies in order of time.
    const int32_t m =
        VlStringFormat(path, sizeof path, "%s%04d%c%02d%c%02d%c%02d%02d%02d_%s", folder, year, d, month, d, day, d,
                       static_cast<int>(cal.hour), static_cast<int>(cal.minute), static_cast<int>(cal.second), name);
    if (m <= 0 || static_cast<uint32_t>(m) >= sizeof path) return VL_ERR_RANGE;
    VlFileHandle file = nullptr;
    const int32_t opened = VlFileOpen(path, &file, VLFILE_TYPE_BINARY, VLFILE_ACCESS_WRITE);
    if (opened < 0) return opened;
    const uint32_t written = VlFileWrite(data, 1, length, file);
    // Closed before either result is judged, so a short write does not leak the handle.
    const int32_t closed = VlFileClose(&file);
    if (written != length) return VL_ERR_FILE_SHORT_WRITE;
    return closed;
}

// ---- State-file saves ----

int32_t VlFileSaveTempName(const char* path, char* out, uint32_t size)
{
    if (path == nullptr || out == nullptr) return VL_ERR_ARGUMENT;
    // snprintf returns the length it needed, which exposes a name that was cut. With ".tmp" added,
    // a path of 255 characters comes to 259 and fits, while one of 256 is refused.
    const int n = snprintf(out, size, "%s.tmp", path);
    if (n < 0 || static_cast<uint32_t>(n) >= size || static_cast<uint32_t>(n) >= VLFILE_PATH_SIZE) {
        return VL_ERR_ARGUMENT;
    }
    return VL_OK;
}

// A save starts here, and the caller then writes through the handle and ends with VlFileSaveCommit
// or VlFileSaveAbort. The data goes to a temporary file beside path, so the old file stays in
// place until a commit renames the new one over it. Each step derives the temporary name again, so
// all of them need the same path.
int32_t VlFileSaveBegin(const char* path, VlFileHandle* pHandle, uint32_t type)
{
    if (path == nullptr || path[0] == '\0' || pHandle == nullptr) return VL_ERR_ARGUMENT;
    char temp[VLFILE_PATH_SIZE];
    const int32_t result = VlFileSaveTempName(path, temp, sizeof temp);
    if (result < 0) return result;
    return VlFileOpen(temp, pHandle, type, VLFILE_ACCESS_WRITE);
}

int32_t VlFileSaveCommit(const char* path, VlFileHandle* pHandle)
{
    if (path == nullptr || pHandle == nullptr || *pHandle == nullptr) return VL_ERR_ARGUMENT;
    char temp[VLFILE_PATH_SIZE];
    int32_t result = VlFileSaveTempName(path, temp, sizeof temp);
    if (result < 0) {
        // Once the arguments are accepted, the commit closes the handle on failure as on success,
        // so the caller must not write to it afterwards.
        VlFileClose(pHandle);
        return result;
    }
    // The data must be on the disk before the new name points at it.
    const int32_t synced = VlOsFileSync(*pHandle);
    // Closed even when the sync failed, so that the handle is released in either case.
    const int32_t closed = VlFileClose(pHandle);
    if (synced < 0 || closed < 0) {
        // The temporary file is dropped and the previous file at path is left as it was.
        VlOsFileDelete(temp);
        return VL_ERR_FAILED;
    }
    result = VlOsFileRename(temp, path);
    if (result < 0) VlOsFileDelete(temp);
    return result;
}

int32_t VlFileSaveAbort(const char* path, VlFileHandle* pHandle)
{
    if (path == nullptr || pHandle == nullptr) return VL_ERR_ARGUMENT;
    // A null handle is accepted, so an abort can also follow a begin that failed to open or a
    // commit that has closed the handle.
    if (*pHandle != nullptr) {
        VlOsFileClose(*pHandle);
        *pHandle = nullptr;
    }
    char temp[VLFILE_PATH_SIZE];
    if (VlFileSaveTempName(path, temp, sizeof temp) < 0) return VL_ERR_ARGUMENT;
    // The result is ignored, because there may be no temporary file to delete.
    VlOsFileDelete(temp);
    return VL_OK;
}

// ---- Directory search ----

namespace {

// Only the three patterns the engine uses are understood.
bool FindMatches(const char* pattern, const char* name)
{
    // The wildcard part is looked for anywhere in pattern, so a folder may stand in front of it.
    if (strstr(pattern, "*.vlb") != nullptr) return strstr(name, ".vlb") != nullptr;
    if (strstr(pattern, "fs*.xml") != nullptr) return strstr(name, "fs") != nullptr;
    if (strstr(pattern, "*.zip") != nullptr) return strstr(name, ".zip") != nullptr;
    // Any other pattern matches no name, so a search with it ends in VL_ERR_FILE_NO_MATCH.
    return false;
}

}  // namespace

int32_t VlFileFindNext(VlFileFind* pFind, char* name, uint32_t nameCapacity)
{
    if (pFind == nullptr || name == nullptr) return VL_ERR_ARGUMENT;
    while (pFind->next < pFind->count) {
        // The position moves on before the entry is checked, so neither a skipped entry nor a
        // returned one is visited again.
        const char* entry = pFind->entries.names[pFind->next++];
        // Entries too long for a path buffer are passed over.
        if (BoundedLength(entry, VLFILE_PATH_SIZE) >= VLFILE_PATH_SIZE) continue;
        if (!FindMatches(pFind->pattern, entry)) continue;
        CopyBounded(name, nameCapacity, entry);
        return VL_OK;
    }
    return VL_ERR_FILE_NO_MATCH;
}

// Reads the folder once, keeps the list in an allocated block and returns the first match right
// away; VlFileFindNext continues through that same list, so files added later do not appear. On
// success the caller owns the search and releases it with VlFileFindDestroy.
int32_t VlFileFindCreate(VlFileFind** ppFind, const char* folder, const char* pattern, char* name,
                         uint32_t nameCapacity)
{
    if (ppFind == nullptr || folder == nullptr || pattern == nullptr || name == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    if (BoundedLength(pattern, VLFILE_PATH_SIZE) >= VLFILE_PATH_SIZE) return VL_ERR_NO_MEMORY;
    void* block = nullptr;
    int32_t result = VlMemoryAllocateEx(&block, sizeof(VlFileFind), "filefind", "global", __FILE__, __LINE__);
    if (result < 0) return result;
    VlFileFind* find = static_cast<VlFileFind*>(block);
    CopyBounded(find->pattern, sizeof find->pattern, pattern);
    // An empty folder ends as VL_ERR_FAILED, like one that cannot be read; a folder with only
    // unsuitable names gives VL_ERR_FILE_NO_MATCH from the call below.
    if (VlOsDirScan(folder, &find->entries) < 0 || find->entries.count <= 0) {
        result = VL_ERR_FAILED;
    } else {
        find->count = find->entries.count;
        find->next = 0;
        result = VlFileFindNext(find, name, nameCapacity);
    }
    // A search that yields nothing is released here, so no caller leaks it.
    if (result < 0) {
        // This also runs after a failed scan, so VlOsDirFree has to accept the list as the scan
        // left it.
        VlOsDirFree(&find->entries);
        VlMemoryFreeEx(&block, __FILE__, __LINE__);
        *ppFind = nullptr;
        return result;
    }
    *ppFind = find;
    return VL_OK;
}

int32_t VlFileFindDestroy(VlFileFind** ppFind)
{
    if (ppFind == nullptr || *ppFind == nullptr) return VL_ERR_ARGUMENT;
    // The list of names goes first, since it is reached through the block that is freed last.
    VlOsDirFree(&(*ppFind)->entries);
    void* block = *ppFind;
    *ppFind = nullptr;
    return VlMemoryFreeEx(&block, __FILE__, __LINE__);
}

// ---- System identification ----

int32_t VlSystemIdSetPath(const char* path)
{
    if (path == nullptr) return VL_ERR_ARGUMENT;
    CopyBounded(gSystemIdPath, sizeof gSystemIdPath, path);
    return VL_OK;
}

int32_t VlSystemIdGet(char* buffer, uint32_t length)
{
    if (buffer == nullptr || length == 0) return VL_ERR_ARGUMENT;
    // Zeroing the buffer and reading at most length - 1 bytes keeps the text terminated. With
    // length 1 nothing is read and the result is an empty string.
    memset(buffer, 0, length);
    VlFileHandle handle = nullptr;
    int32_t result = VL_ERR_FILE_OPEN;
    if (gSystemIdPath[0] != '\0') {
        result = VlOsFileOpen(gSystemIdPath, "rt", &handle);
    }
    // The handle decides about the fallback, not the result, which covers both a path that was not
    // set and one that could not be opened.
    if (handle == nullptr) {
        result = VlOsFileOpen(VLFILE_SYSTEM_ID_DEFAULT, "rt", &handle);
        // Without a handle the call has to fail, so a result that is not negative is replaced by
        // VL_ERR_FAILED.
        if (handle == nullptr) return result < 0 ? result : VL_ERR_FAILED;
    }
    // The count read is not checked: an empty file gives success with an empty text, and a longer
    // one is cut to the buffer.
    VlFileRead(buffer, 1, length - 1, handle);
    VlFileClose(&handle);
    return VL_OK;
}
