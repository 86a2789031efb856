// The IFILE interface: output appended (or written) to a file, the full
// path given or built from the directory registered as context "PATH" and
// a relative path. With FLUSH every write opens, writes and closes the
// file. Start never deletes an existing file. Uses files.h and the context
// registry.
#pragma once

#include <cstdint>

#include "engine/comm/comm_mgr.h"
#include "engine/runtime/files.h"

struct VlCommFileInterface {
    VlCommInterface base;
    char fullPath[VLFILE_PATH_SIZE];
    VlFileHandle file;
    uint32_t sleepTime;  // ms, kept
    uint32_t access;     // VLFILE_ACCESS_*
    uint8_t flush;
    char relativePath[VLFILE_PATH_SIZE];
};

extern const VlCommClass VlCommInterfaceFileObject;
extern const VlPropertyEntry gVlCommFileInterfaceProperties[];
// "Read" 0, "Write" 1, "Append" 2, "Update" 3.
extern const VlLookupRow gFileAccess[];
// The FILEACCESS property of the file-writing interfaces (IFILE and TRACE):
// a mode name into its number (refused when unknown), a number into its name.
int32_t VlCommFileAccessSet(uint32_t* pAccess, const VlVariant* pValue);
int32_t VlCommFileAccessGet(uint32_t access, VlVariant* pValue);
