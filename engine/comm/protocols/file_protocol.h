// The FILE protocol: aiding data in files named by a time expression. A
// complete DATA message is saved; a REQUEST loads the type's file (in the
// format it is saved in) and answers at once on the sender's thread, with the
// data or, when the file is missing or damaged, complete 0 and no data. Uses
// the aiding collections, files.h and the engine clock; takes no lock.
#pragma once

#include <cstdint>

#include "engine/comm/comm_mgr.h"
#include "engine/runtime/files.h"

constexpr uint32_t VL_COMM_FILE_EXPRESSION_MAX = 259;  // characters

struct VlCommFileProtocol {
    VlCommProtocol base;
    uint32_t fileType;  // gAidingFileType value, default VL (2)
    char expression[VL_COMM_FILE_EXPRESSION_MAX + 1];
};

extern const VlCommClass VlCommProtocolFileObject;
extern const VlPropertyEntry gVlCommFileProtocolProperties[];

// Name expressions "YY" ... "GW" and their formatting functions.
using VlFileExpressionFn = int32_t (*)(const AgpsTime* pGps, const VlSystemTime* pUtc, char* out, uint32_t size);
extern const VlLookupRow gExpressionType[];

// The file name of an expression at the engine clock's time, at most 259
// characters. -1 for null arguments, -8 when the name does not fit.
int32_t VlFileGetNameByExpression(const char* expression, char* name, uint32_t size);
// The same at a given time (tests and the function above).
int32_t VlFileGetNameByExpressionAt(const char* expression, const AgpsTime* pTime, char* name, uint32_t size);

// -2 for a type above 36 or a format the file type cannot hold, else 0.
int32_t IsAidingFormatSupported(uint32_t fileType, uint16_t messageId);

int32_t SetFileProtocolFullPath(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                                uint32_t user1, uint32_t user2);
int32_t GetFileProtocolFullPath(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                                uint32_t user1, uint32_t user2);
int32_t SetFileProtocolRelativePath(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                                    uint32_t user1, uint32_t user2);
int32_t GetFileProtocolRelativePath(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                                    uint32_t user1, uint32_t user2);
int32_t SetVlCommProtocolFileFileType(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                                      uint32_t user1, uint32_t user2);
