// IFILE interface.
#include "engine/comm/interfaces/file_interface.h"

#include <cstring>

#include "engine/comm/comm_text.h"
#include "engine/runtime/context.h"
#include "engine/runtime/status.h"

// Serves both directions: FILEACCESS is set by looking up the name and read by looking up the
// value, so a mode reads back under the name it was set with.
const VlLookupRow gFileAccess[] = {
    {.name = "Read", .value = VLFILE_ACCESS_READ},
    {.name = "Write", .value = VLFILE_ACCESS_WRITE},
    {.name = "Append", .value = VLFILE_ACCESS_APPEND},
    {.name = "Update", .value = VLFILE_ACCESS_UPDATE},
    {.name = nullptr, .value = 0},
};

// The value must hold text, since its type is not checked here. An unknown name returns the
// lookup's error and keeps the old mode, because *pAccess is written after the lookup has
// succeeded.
int32_t VlCommFileAccessSet(uint32_t* pAccess, const VlVariant* pValue)
{
    if (pAccess == nullptr || pValue == nullptr) return VL_ERR_ARGUMENT;
    VlLookupValue access = 0;
    const int32_t found = VlLookupGet(gFileAccess, pValue->value.text, nullptr, &access, nullptr);
    if (found < 0) return found;
    *pAccess = static_cast<uint32_t>(access);
    return VL_OK;
}

// A mode missing from the table returns the lookup's error and leaves *pValue untouched.
int32_t VlCommFileAccessGet(uint32_t access, VlVariant* pValue)
{
    const char* name = nullptr;
    const int32_t found = VlLookupGetKey(gFileAccess, access, &name);
    if (found < 0) return found;
    return VlCommTextGet(pValue, name);
}

namespace {

constexpr uint32_t kDefaultSleepMs = 1000;

// The cast relies on the generic object lying at the very start of VlCommFileInterface.
VlCommFileInterface* Self(void* p)
{
    return reinterpret_cast<VlCommFileInterface*>(p);
}

// Sets the defaults but not the paths or the file handle. Start takes an empty fullPath and a null
// file to mean "not set yet", so the object's memory has to arrive zeroed.
int32_t Create(VlCommObject* p, void*)
{
    VlCommFileInterface* self = Self(p);
    self->sleepTime = kDefaultSleepMs;
    self->access = VLFILE_ACCESS_APPEND;
    self->flush = 0;
    return VL_OK;
}

// The full path from the directory registered as "PATH" and the relative path.
int32_t BuildPath(VlCommFileInterface* self, const char* directory)
{
    // The two parts are joined without a separator, so the directory must bring its own final
    // slash.
    const size_t dirLength = strlen(directory);
    const size_t relLength = strlen(self->relativePath);
    // The sum must leave a byte for the terminator. In a field of 10 bytes, "/data/" and "log" (6
    // + 3 = 9) fit, while 6 + 4 = 10 is refused, with fullPath still empty.
    if (dirLength + relLength >= sizeof self->fullPath) return VL_ERR_RANGE;
    memcpy(self->fullPath, directory, dirLength);
    memcpy(self->fullPath + dirLength, self->relativePath, relLength + 1);
    return VL_OK;
}

// Finds the path, creates the directory and, unless FLUSH is on, opens the file. Repeating it on a
// started interface does nothing.
int32_t Start(VlCommObject* p)
{
    VlCommFileInterface* self = Self(p);
    if ((p->flags.load() & VL_COMM_FLAG_STARTED) != 0) return VL_OK;
    char* directory = nullptr;
    int32_t result = VlContextGet("PATH", &directory);
    // A path that is set, or was built by an earlier Start, is used as it stands; changing
    // RELATIVE-PATH afterwards has no effect until FULL-PATH is emptied.
    if (self->fullPath[0] == '\0') {
        // Without a directory the relative path would land wherever the process runs.
        if (result < 0) return result;
        const int32_t built = BuildPath(self, directory);
        if (built < 0) return built;
    }
    if (result >= 0) {
        // An existing file is kept: Start appends to it (or opens it as FILEACCESS says).
        if (directory != nullptr && directory[0] != '\0') VlFileMkDir(directory);
        result = VL_OK;
    }
    // Stop leaves the file open: a Start after it goes on writing to it.
    if (self->flush == 0) {
        // The handle is kept for later Writes. With FLUSH on nothing is opened here, as each Write
        // opens the file for itself.
        result =
            self->file != nullptr ? VL_OK : VlFileOpen(self->fullPath, &self->file, VLFILE_TYPE_BINARY, self->access);
    }
    // Set last, so a Start that failed to open the file can simply be called again.
    if (result >= 0) p->flags.fetch_or(VL_COMM_FLAG_STARTED);
    return result;
}

int32_t Stop(VlCommObject* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    p->flags.fetch_and(~VL_COMM_FLAG_STARTED);
    return VL_OK;
}

// Closes the file that Stop deliberately leaves open. The object's memory is not released here.
int32_t Destroy(VlCommObject** pp)
{
    if (pp == nullptr || *pp == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommFileInterface* self = Self(*pp);
    if (self->file != nullptr) VlFileClose(&self->file);
    return Stop(*pp);
}

// With FLUSH on, the file is opened and closed around each call, so no handle stays open between
// writes; otherwise the handle from Start is used, and without one the call fails.
int32_t Write(VlCommObject* p, const char* bytes, uint32_t length)
{
    if (p == nullptr || bytes == nullptr) return VL_ERR_ARGUMENT;
    VlCommFileInterface* self = Self(p);
    if (self->flush != 0) {
        VlFileHandle file = nullptr;
        const int32_t opened = VlFileOpen(self->fullPath, &file, VLFILE_TYPE_BINARY, self->access);
        if (opened < 0) return opened;
        VlFileWrite(bytes, 1, length, file);
        return VlFileClose(&file);
    }
    if (self->file == nullptr) return VL_ERR_FAILED;
    // The element size is 1, so the result counts bytes: 7 written of 10 is a failure, and a
    // length of 0 succeeds.
    return VlFileWrite(bytes, 1, length, self->file) < length ? VL_ERR_FAILED : VL_OK;
}

// Reading nothing is still VL_OK with a count of 0, so a caller must look at *pCount and not just
// at the result.
int32_t Receive(VlCommObject* p, char* buffer, uint32_t size, uint32_t* pCount)
{
    if (p == nullptr || buffer == nullptr || pCount == nullptr) return VL_ERR_ARGUMENT;
    VlCommFileInterface* self = Self(p);
    *pCount = 0;
    // Also the answer when FLUSH was on at the first Start, since no handle is kept then.
    if (self->file == nullptr) return VL_ERR_FILE_OPEN;
    *pCount = VlFileRead(buffer, 1, size, self->file);
    return VL_OK;
}

// Stands for both Connect and DisConnect. The file is opened by Start, and a failing Connect would
// make the manager skip the Send, so success is the answer needed.
int32_t NoConnect(VlCommObject*)
{
    return VL_OK;
}

// Properties. Paths that do not fit their field are refused, never cut: a cut
// path names another file.
int32_t SetFullPath(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    // A path that is too long leaves the old one in place. A null text empties the field, which
    // makes the next effective Start build the path again.
    return VlCommTextCopy(Self(c)->fullPath, sizeof Self(c)->fullPath, v->value.text, false);
}
int32_t GetFullPath(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    // Hands out a pointer into the object, so the text changes with the next set and must not be
    // used once the object is gone.
    return VlCommTextGet(v, Self(c)->fullPath);
}
int32_t SetRelativePath(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    return VlCommTextCopy(Self(c)->relativePath, sizeof Self(c)->relativePath, v->value.text, false);
}
int32_t GetRelativePath(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    return VlCommTextGet(v, Self(c)->relativePath);
}
int32_t SetSleep(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    Self(c)->sleepTime = v->value.u32;
    return VL_OK;
}
int32_t GetSleep(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    v->type = VL_VARIANT_U32;
    v->value.u32 = Self(c)->sleepTime;
    return VL_OK;
}
int32_t SetAccess(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    return VlCommFileAccessSet(&Self(c)->access, v);
}
int32_t GetAccess(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    return VlCommFileAccessGet(Self(c)->access, v);
}
int32_t SetFlush(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    // Reduced to 0 or 1, so GetFlush returns a plain boolean whatever nonzero value was given.
    Self(c)->flush = v->value.boolean != 0 ? 1 : 0;
    return VL_OK;
}
int32_t GetFlush(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    v->type = VL_VARIANT_BOOL;
    v->value.boolean = Self(c)->flush;
    return VL_OK;
}

}  // namespace

// The names by which VlCommSetParam reaches the setters above; the empty row ends the table.
const VlPropertyEntry gVlCommFileInterfaceProperties[] = {
    {.name = "FULL-PATH", .type = VL_VARIANT_TEXT, .getter = GetFullPath, .setter = SetFullPath},
    {.name = "RELATIVE-PATH", .type = VL_VARIANT_TEXT, .getter = GetRelativePath, .setter = SetRelativePath},
    {.name = "SLEEPTIME", .type = VL_VARIANT_U32, .getter = GetSleep, .setter = SetSleep},
    {.name = "FILEACCESS", .type = VL_VARIANT_TEXT, .getter = GetAccess, .setter = SetAccess},
    {.name = "FLUSH", .type = VL_VARIANT_BOOL, .getter = GetFlush, .setter = SetFlush},
    {},
};

// Objects of this class move raw bytes through Write and Receive; the message calls Send and
// HandleIncoming are left null. objectSize must be that of the full structure, because Self casts
// the generic object to it.
const VlCommClass VlCommInterfaceFileObject = {
    .objectSize = sizeof(VlCommFileInterface),
    .kind = VL_COMM_KIND_INTERFACE,
    .properties = gVlCommFileInterfaceProperties,
    .Create = Create,
    .Start = Start,
    .Stop = Stop,
    .Destroy = Destroy,
    .Send = nullptr,
    .HandleIncoming = nullptr,
    .Write = Write,
    .Receive = Receive,
    .Connect = NoConnect,
    .DisConnect = NoConnect,
};
