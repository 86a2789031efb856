// Files and directories of the engine: path helpers, folder creation, stdio
// files with the engine's type and access codes, copy, rename, delete, sizes,
// free space, directory searches, the executable's folder and the system
// identification text. Uses the OS layer (os/os_file.h) for every call to the
// C library and never touches it directly; paths hold at most 260 characters.
#pragma once

#include <cstdint>

#include "engine/runtime/os/os_file.h"

struct AgpsTime;

constexpr uint32_t VLFILE_PATH_SIZE = 260;  // engine path buffers (bytes)
constexpr const char* VLFILE_DIR_DELIMITER = "/";
constexpr const char* VLFILE_DEFAULT_DISK = "";  // put in front of every folder created
constexpr const char* VLFILE_SYSTEM_ID_DEFAULT = "VLSYS.ID";
constexpr uint32_t VLFILE_COPY_BLOCK = 4096;  // bytes per copy step

// Codes local to the files module.
constexpr int32_t VL_ERR_FILE_SHORT_WRITE = -6;  // a copy block was not completely written
constexpr int32_t VL_ERR_FILE_OPEN = -12;        // open failed
constexpr int32_t VL_ERR_FILE_NO_MATCH = -33;    // directory search: nothing (more) matches

// Type codes of VlFileOpen.
constexpr uint32_t VLFILE_TYPE_BINARY = 0;
constexpr uint32_t VLFILE_TYPE_TEXT = 1;
constexpr uint32_t VLFILE_TYPE_NONE = 2;
// Access codes of VlFileOpen.
constexpr uint32_t VLFILE_ACCESS_READ = 0;
constexpr uint32_t VLFILE_ACCESS_WRITE = 1;  // creates or truncates
constexpr uint32_t VLFILE_ACCESS_APPEND = 2;
constexpr uint32_t VLFILE_ACCESS_UPDATE = 3;  // read and update
// Seek origins of VlFileSeek.
constexpr int32_t VLFILE_SEEK_START = 0;
constexpr int32_t VLFILE_SEEK_END = 1;
constexpr int32_t VLFILE_SEEK_CURRENT = 2;

// Names.
int32_t VlFileNameCopy(char* dest, const char* source);
int32_t VlFileNameAddExt(char* name, const char* extension);
int32_t VlFileRemovePathEndDelimiter(char* path);
int32_t VlFileNameSplit(const char* path, char* folder, uint32_t folderCapacity, char* name, uint32_t nameCapacity,
                        char* extension, uint32_t extensionCapacity);
int32_t VlFileBasePath(char* buffer, uint32_t size);
int32_t VlFileAppName(char* buffer, uint32_t size);
int32_t VlFileAppNameSet(const char* name);

// Folders.
int32_t VlFileMkDir(const char* path);
int32_t VlFolderRename(const char* oldPath, const char* newPath);

// Files.
int32_t VlFileOpen(const char* path, VlFileHandle* pHandle, uint32_t type, uint32_t access);
// Sets *pHandle to null whatever the result: a failed close (-3) has still
// released the stream.
int32_t VlFileClose(VlFileHandle* pHandle);
int32_t VlFileFlush(VlFileHandle handle);
uint32_t VlFileRead(void* buffer, uint32_t itemSize, uint32_t count, VlFileHandle handle);
uint32_t VlFileWrite(const void* buffer, uint32_t itemSize, uint32_t count, VlFileHandle handle);
int32_t VlFileSeek(VlFileHandle handle, int32_t offset, int32_t origin);
int32_t VlFileDelete(const char* path);
int32_t VlFileRename(const char* oldPath, const char* newPath);
int32_t VlFileCopy(const char* source, const char* destination);
int32_t VlFileIsExists(const char* path);
int32_t VlFileSize(const char* path, uint32_t* pSize);
int32_t VlFileGetFreeSpace(const char* path, uint32_t* pBytes);
int32_t VlFprintf(VlFileHandle handle, const char* format, ...) __attribute__((format(printf, 2, 3)));
int32_t VlFscanf(VlFileHandle handle, const char* format, ...);

// Token reading from text files. VlFileReadToken skips leading delimiter
// characters, then collects characters up to the next delimiter (which it
// consumes) or the end of the file, at most capacity of them (an overlong
// token is cut there and its rest is the next token). The token is not
// terminated. *pLength (null: no output) is the count collected. -9 when
// nothing was collected, -1 for a null argument or capacity 0.
int32_t VlFileReadToken(VlFileHandle handle, char* token, uint32_t capacity, const char* delimiters,
                        uint32_t* pLength = nullptr);
constexpr uint32_t VLFILE_TOKEN_MAX = 63;  // characters a number token of the scanners holds
// One token as an integer: an optional "+" or "-", then the decimal digits
// up to the first other character (none: 0). -9 no token, -8 when the value
// does not fit 32 bits (*pValue is then untouched), -1 null arguments.
int32_t VlFileScanInt(VlFileHandle handle, int32_t* pValue, const char* delimiters);
// One token as a double (VlStringToDouble: a text that does not parse whole
// gives 0.0). -9 no token, -1 null arguments.
int32_t VlFileScanDouble(VlFileHandle handle, double* pValue, const char* delimiters);
// Reads and drops the "+" characters at the current position; the first
// other character stays to be read. 0, or -1 for null.
int32_t VlFileSkip(VlFileHandle handle);

// Writes length bytes of data to "<PATH>yyyy/mm/dd/hhmmss_<name>" (folders
// made as needed; PATH the context's data folder, the date and time the UTC
// calendar of gpsTime, month and day counted from 1). -1 null or empty name,
// null data, or a name with a "/" (it names a file, not a path); -3 length
// 0; -9 no "PATH" in the context; -8 when the path does not fit 260 bytes;
// the folder's or the open's code (-12), -6 when not all was written.
int32_t VlFileHistorySave(const char* name, const void* data, uint32_t length, const AgpsTime* gpsTime);

// Saving a state file so that a crash mid-save leaves the old file intact:
// VlFileSaveBegin opens "<path>.tmp" for writing (type as VlFileOpen);
// VlFileSaveCommit flushes it to disk, closes it and renames it over path;
// VlFileSaveAbort closes and deletes it, leaving path untouched. Whatever
// the result, *pHandle is null afterwards and a failed commit leaves path as
// it was and no temporary file behind.
int32_t VlFileSaveBegin(const char* path, VlFileHandle* pHandle, uint32_t type);
int32_t VlFileSaveCommit(const char* path, VlFileHandle* pHandle);
int32_t VlFileSaveAbort(const char* path, VlFileHandle* pHandle);
// The temporary name of a save: path + ".tmp"; -1 when it does not fit size.
int32_t VlFileSaveTempName(const char* path, char* out, uint32_t size);

// Directory search over the sorted entries of a folder.
struct VlFileFind {
    VlOsDirList entries;
    int32_t count;
    int32_t next;  // position of the next entry to look at
    char pattern[VLFILE_PATH_SIZE];
};
int32_t VlFileFindCreate(VlFileFind** ppFind, const char* folder, const char* pattern, char* name,
                         uint32_t nameCapacity);
int32_t VlFileFindNext(VlFileFind* pFind, char* name, uint32_t nameCapacity);
int32_t VlFileFindDestroy(VlFileFind** ppFind);

// System identification.
int32_t VlSystemIdSetPath(const char* path);
int32_t VlSystemIdGet(char* buffer, uint32_t length);
