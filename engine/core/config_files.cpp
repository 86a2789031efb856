// Divisions: tag trees and the root resolver; start-up reading; state files.
#include "engine/core/config_files.h"

#include <cstring>

#include "engine/comm/comm_config.h"
#include "engine/core/agps_init.h"
#include "engine/core/property_tree.h"
#include "engine/core/subsystem_seams.h"
#include "engine/hardware/hardware_properties.h"
#include "engine/runtime/files.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/text.h"

// ---- Tag trees -------------------------------------------------------------------

const VlXmlTag gAgpsXmlTopTagsMainConfig[] = {
    {.name = "CONFIG", .writer = VlXmlDefaultWriter, .reader = VlXmlDefaultReader, .properties = gVorlaneConfig},
    {.name = "COMM", .writer = VlXmlDefaultWriter, .reader = VlXmlDefaultReader, .children = gCommMgrXmlTags},
    {.name = "HARDWARE",
     .writer = VlXmlDefaultWriter,
     .reader = VlXmlDefaultReader,
     .properties = gVlHardwareProperties},
    {.name = "SYSTEM", .writer = VlXmlDefaultWriter, .reader = VlXmlDefaultReader, .properties = gVorlaneSystem},
    {},
};
// The resolver sits on the root because the branches below work on different objects: CONFIG and
// SYSTEM on the engine record, COMM and HARDWARE on objects it points to. The empty entry ends the
// list and must stay last.
const VlXmlTag gAgpsXmlRootTagMainConfig[] = {
    {.name = "VORLANE",
     .writer = VlXmlDefaultWriter,
     .reader = VlXmlDefaultReader,
     .resolver = VlAgpsXmlRootObject,
     .children = gAgpsXmlTopTagsMainConfig},
    {},
};
const VlXmlTag gAgpsXmlTopTagsLastPosition[] = {
    {.name = "LAST-POSITION",
     .writer = VlXmlDefaultWriter,
     .reader = VlXmlDefaultReader,
     .properties = gVorlaneRunTimeLastPosition},
    {},
};
// LAST-POSITION is not a name the resolver redirects, so its properties are applied to the engine
// record itself.
const VlXmlTag gAgpsXmlRootTagLastPosition[] = {
    {.name = "VORLANE",
     .writer = VlXmlDefaultWriter,
     .reader = VlXmlDefaultReader,
     .resolver = VlAgpsXmlRootObject,
     .children = gAgpsXmlTopTagsLastPosition},
    {},
};

// Swaps the object in place before the child's properties are applied. The incoming pointer must
// be the engine record, since it is cast without a check.
int32_t VlAgpsXmlRootObject(void** ppObject, const char* childName, const void* /*extra*/)
{
    if (ppObject == nullptr || *ppObject == nullptr || childName == nullptr) return 0;
    VlAgpsData* pData = static_cast<VlAgpsData*>(*ppObject);
    if (std::strcmp(childName, "COMM") == 0) {
        *ppObject = pData->commMgr;
    } else if (std::strcmp(childName, "HARDWARE") == 0) {
        *ppObject = pData->hardware;
    }
    return 0;
}

// ---- Start-up reading ---------------------------------------------------------------

namespace {

// A file that does not read whole was not applied (the reader logged it):
// the start goes on as without it.
int32_t ReadFile(VlAgpsData* pData, const char* directory, const char* name)
{
    const int32_t rc = VlConfigure(pData, directory, name, gAgpsXmlRootTagMainConfig);
    return rc == VL_ERR_XML_NOT_APPLIED ? VL_ERR_FILE_NOT_FOUND : rc;
}

bool HasDriftFile(const char* directory)
{
    char path[VLFILE_PATH_SIZE];
    // No separator is inserted, so the directory must end with a slash.
    VlStringFormat(path, sizeof path, "%s%s.%s", directory, VLAGPS_DRIFT_NAME, "xml");
    return VlFileIsExists(path) != 0;
}

}  // namespace

// Each step applies its values to the same record, so the order decides which value remains when
// two sources set the same key. A text given while the mode machine's thread exists is applied
// alone and no file is read; before that, the text comes first and the files follow.
int32_t VlApiGpsConfig(VlAgpsData* pData, const char* text)
{
    if (pData == nullptr) return -1;
    int32_t rc = 0;
    if (text != nullptr) {
        rc = VlApiGpsPropertySetXML(pData, text, VlStringLength(text));
        if (pData->threadFm != nullptr) return rc;
    }

    rc = ReadFile(pData, pData->configDirectory, "SkytraceEngine");
    // Of all the files, only this one can stop the start, and only when it exists but fails; -31
    // means it is missing.
    if (rc < 0 && rc != -31) return rc;

    rc = ReadFile(pData, pData->configDirectory, "Debug");
    // The data folder is a second chance for Debug after any failure, tried only when it differs
    // from the folder just searched.
    if (rc < 0 && std::strcmp(pData->dataPath, pData->configDirectory) != 0) {
        rc = ReadFile(pData, pData->dataPath, "Debug");
    }
    // Read after the other two, so its values replace theirs where the keys coincide.
    if (pData->rootDirectory[0] != '\0') rc = ReadFile(pData, pData->rootDirectory, "SkytraceEngine");

    // The configured data path exists from here on (the start-up one may differ).
    if (std::strcmp(pData->dataPath, pData->configDirectory) != 0) {
        const int32_t made = VlFileMkDir(pData->dataPath);
        if (made < 0 && made != -36) {
            // Only logged: the start goes on without the folder.
            VlOsLogPrint(VL_OS_LOG_ERROR, "data path %s cannot be made (%d)", pData->dataPath, made);
        }
    }

    rc = gVlCoreSeams->createTracking(pData);

    rc = ReadFile(pData, pData->dataPath, pData->lastPositionName);
    if (rc == -31) pData->savedStateMissing = 1;

    // The calibration in the first folder wins when the file exists there. Otherwise the second
    // folder is taken without a test, and a file missing there too shows up as -31 below.
    const char* driftDirectory = HasDriftFile(VLAGPS_PRODUCTINFO_PATH) ? VLAGPS_PRODUCTINFO_PATH : VLAGPS_ONLINE_PATH;
    rc = ReadFile(pData, driftDirectory, VLAGPS_DRIFT_NAME);
    if (rc == -31) {
        VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_FM, "------drift not exist------\n");
        pData->driftFilePresent = 0;
        pData->driftInvalid = 1;
    } else {
        VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_FM, "------drift  exist------\n");
        pData->driftFilePresent = 1;
        // Computed after the file was applied, so that any value it brought is in the sum: 2.0 and
        // -0.5 give 1.5.
        pData->calibratedDrift = pData->configured.tcxoDriftPpm + pData->driftCorrection;
    }

    rc = ReadFile(pData, pData->configDirectory, "hw");
    // The first pass commits what was read, even when no staged key changed.
    pData->settingsChanged = 1;
    // The caller sees the outcome of hw alone; earlier results other than a failed main file have
    // been overwritten by now.
    return rc == -31 ? 0 : rc;
}

int32_t LoadConfigFile(VlAgpsData* pData, const char* name)
{
    if (pData == nullptr || name == nullptr) return -1;
    char path[VLFILE_PATH_SIZE];
    // A path that does not fit is refused, so a shortened name is never opened as if it were the
    // right file.
    if (VlStringFormat(path, sizeof path, "%s%s.%s", pData->dataPath, name, "xml") >=
        static_cast<int32_t>(sizeof path)) {
        return -8;
    }
    return VlXmlRead(path, gAgpsXmlRootTagMainConfig, pData);
}

int32_t VlApiGpsPropertySetXML(VlAgpsData* pData, const char* text, uint32_t length)
{
    if (pData == nullptr || text == nullptr) return -1;
    if (length == 0) return -27;
    char* copy = nullptr;
    // The caller's text is bounded by its length and need not end in a zero, while the reader is
    // given no length; the extra byte holds the terminator.
    int32_t rc = VlMemoryAllocateEx(&copy, length + 1, "property", "data", __FILE__, __LINE__);
    if (rc < 0) return rc;
    VlMemoryCopy(copy, text, length);
    copy[length] = '\0';
    uint32_t line = 0;
    uint32_t column = 0;
    const int32_t scanned = VlXmlReadText(copy, gAgpsXmlRootTagMainConfig, pData, &line, &column);
    // A malformed text is logged and still gives 0. Unlike a file, what was read before the fault
    // stays applied.
    if (scanned < 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "xml text: malformed at line %u column %u (%d), rest ignored", line, column,
                     scanned);
    }
    VlMemoryFreeEx(&copy, __FILE__, __LINE__);
    return 0;
}

int32_t VlAgpsPropertiesSave(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    char current[VLFILE_PATH_SIZE * 2];
    char saved[VLFILE_PATH_SIZE * 2];
    // These names carry their own extension, unlike the ones that get .xml appended elsewhere.
    VlStringFormat(current, sizeof current, "%s%s", pData->dataPath, pData->mainConfigName);
    VlStringFormat(saved, sizeof saved, "%s%s", pData->dataPath, pData->savedConfigName);
    // The rename comes first because the write below uses the same path and would otherwise
    // replace the previous configuration.
    if (VlFileIsExists(current) != 0) VlFileRename(current, saved);
    return VlXmlWrite(current, gAgpsXmlRootTagMainConfig, pData);
}

int32_t VlAgpsLoadConfigurationFile(VlAgpsData* pData, const char* path)
{
    if (pData != nullptr && path != nullptr) VlXmlRead(path, gAgpsXmlRootTagMainConfig, pData);
    return 0;
}

// ---- State files ------------------------------------------------------------------------

namespace {

bool DirectoryReadable(const char* directory)
{
    VlOsDirList list{};
    // Scanning is the test for readability. Only a successful scan hands back a list, which is
    // freed at once because its content is not needed.
    if (VlOsDirScan(directory, &list) < 0) return false;
    VlOsDirFree(&list);
    return true;
}

// The branch into the file, with a larger buffer when it outgrew the last one.
int32_t SaveBranch(VlAgpsData* pData, const char* branch, const char* path)
{
    // Starting at -5, the code for a buffer that is too small, gets the loop going. The sizes
    // tried are 1024, 4096 and 16384; any other result ends it, and a branch too large for the
    // last size returns -5.
    int32_t rc = -5;
    for (uint32_t size = VLAGPS_SAVE_BUFFER_SIZE; size <= VLAGPS_SAVE_BUFFER_MAX && rc == -5; size *= 4) {
        rc = VlPropertySave(gVorlane, branch, 0, path, size, pData);
    }
    return rc;
}

}  // namespace

int32_t SaveConfgFile(VlAgpsData* pData, const char* name, const char* branch)
{
    if (pData == nullptr || name == nullptr || branch == nullptr) return -1;
    VlOsLogPrint(VL_OS_LOG_INFO, "saveconfigfile,file is %s,data path is %s", name, pData->dataPath);
    char path[VLFILE_PATH_SIZE];
    const bool drift = std::strcmp(name, VLAGPS_DRIFT_NAME) == 0;
    const char* directory = pData->dataPath;
    // Readable does not mean writable, so this choice is provisional and the save below may still
    // move to the other folder.
    if (drift) directory = DirectoryReadable(VLAGPS_PRODUCTINFO_PATH) ? VLAGPS_PRODUCTINFO_PATH : VLAGPS_ONLINE_PATH;
    if (VlStringFormat(path, sizeof path, "%s%s.%s", directory, name, "xml") >= static_cast<int32_t>(sizeof path)) {
        return -8;
    }
    if (path[0] == '\0') return -5;
    int32_t rc = SaveBranch(pData, branch, path);
    // "/productinfo/" that cannot be written: the calibration goes online.
    if (rc < 0 && drift && directory == VLAGPS_PRODUCTINFO_PATH) {
        VlStringFormat(path, sizeof path, "%s%s.%s", VLAGPS_ONLINE_PATH, name, "xml");
        VlFileMkDir(path);
        rc = SaveBranch(pData, branch, path);
    }
    // The path logged is the last one tried, which for drift may be the second folder.
    if (rc < 0) VlOsLogPrint(VL_OS_LOG_ERROR, "saveconfigfile %s failed (%d), old file kept", path, rc);
    return rc;
}

int32_t VlAgpsServeSaveRequests(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    struct Request {
        uint32_t bit;
        const char* name;
        const char* branch;
    };
    const Request requests[] = {
        {FM_MAINTENANCE_SAVE_LAST_POSITION, pData->lastPositionName, VLAGPS_BRANCH_LAST_POSITION},
        {FM_MAINTENANCE_SAVE_TIMESTAMP, pData->timestampName, VLAGPS_BRANCH_TIMESTAMP},
        {FM_MAINTENANCE_SAVE_DRIFT, VLAGPS_DRIFT_NAME, VLAGPS_BRANCH_DRIFT},
    };
    int32_t result = 0;
    for (const Request& r : requests) {
        // The flags are loaded anew for each request, so a bit raised while an earlier file was
        // being written is still served in this call.
        if ((pData->maintenanceFlags.load() & r.bit) == 0) continue;
        const int32_t rc = SaveConfgFile(pData, r.name, r.branch);
        if (rc < 0) {
            // A later success does not reset this: if the first save gives -5 and the others
            // succeed, the call returns -5 and only the first bit stays set.
            result = rc;
        } else {
            // Clears this one bit in place, leaving requests for the other files as they are.
            pData->maintenanceFlags &= ~r.bit;
        }
    }
    return result;
}

int32_t VlAgpsSaveStateAtStop(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    // An estimate of exactly 30 still saves; 31 writes neither file and returns 0, so a caller
    // cannot tell it from a successful save.
    if (pData->aidingInfo.refLocationErrorM > 30) return 0;
    int32_t result = 0;
    if (pData->positionSource == VLAGPS_POSITION_SOURCE_LAST) {
        result = SaveConfgFile(pData, pData->lastPositionName, VLAGPS_BRANCH_LAST_POSITION);
    }
    // Runs even when the position could not be saved, and its own failure takes precedence in the
    // result.
    const int32_t rc = SaveConfgFile(pData, pData->timestampName, VLAGPS_BRANCH_TIMESTAMP);
    return rc < 0 ? rc : result;
}
