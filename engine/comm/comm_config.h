// The COMM section of the engine's XML configuration: tag descriptors of its
// INTERFACE, PROTOCOL, MESSAGE and PROPERTY elements, readers that build
// objects, attachments, routes and handlers through the manager, and writers
// that put them back as text. Uses comm_mgr.h and the runtime's XML reader
// and property engine. A bad element is logged and skipped, never the rest.
#pragma once

#include <cstdint>

#include "engine/comm/comm_mgr.h"
#include "engine/runtime/xml.h"

// INTERFACE, PROTOCOL, MESSAGE; the children of the COMM element. The
// object of the COMM element must be the VlCommMgr.
extern const VlXmlTag gCommMgrXmlTags[];
// PROPERTY inside INTERFACE and inside PROTOCOL.
extern const VlXmlTag gCommMgrXmlInterfaceTags[];
extern const VlXmlTag gCommMgrXmlProtocolTags[];

// Readers: *ppObject is the manager on entry. INTERFACE and PROTOCOL make the
// created object the target of their PROPERTY children (null when nothing was
// created: the children are then ignored). All return 0 so that the read goes
// on; failures are logged with the element's attributes.
int32_t VlCommMgrXmlInterfaceReader(const char* name, VlXmlAttribute* attributes, void** ppObject,
                                    const VlPropertyEntry** ppTable, const VlXmlTag** ppChildren);
int32_t VlCommMgrXmlProtocolReader(const char* name, VlXmlAttribute* attributes, void** ppObject,
                                   const VlPropertyEntry** ppTable, const VlXmlTag** ppChildren);
int32_t VlCommMgrXmlMessageReader(const char* name, VlXmlAttribute* attributes, void** ppObject,
                                  const VlPropertyEntry** ppTable, const VlXmlTag** ppChildren);
// PROPERTY: NAME set to VALUE (as text) through the target object's table.
int32_t VlCommMgrXmlParamReader(const char* name, VlXmlAttribute* attributes, void** ppObject,
                                const VlPropertyEntry** ppTable, const VlXmlTag** ppChildren);

// Writers: *ppObject is the manager; each writes all objects (or routes and
// handlers) of its element kind at depth (tabs).
int32_t VlCommMgrXmlInterfaceWriter(const VlXmlTag* tag, VlFileHandle file, uint32_t depth, void** ppObject,
                                    const VlPropertyEntry** ppTable);
int32_t VlCommMgrXmlProtocolWriter(const VlXmlTag* tag, VlFileHandle file, uint32_t depth, void** ppObject,
                                   const VlPropertyEntry** ppTable);
int32_t VlCommMgrXmlMessageWriter(const VlXmlTag* tag, VlFileHandle file, uint32_t depth, void** ppObject,
                                  const VlPropertyEntry** ppTable);
// Writes nothing: object properties are written by the INTERFACE and
// PROTOCOL writers through the property-table writer.
int32_t VlCommMgrXmlParamWriter(const VlXmlTag* tag, VlFileHandle file, uint32_t depth, void** ppObject,
                                const VlPropertyEntry** ppTable);

// Tests and tools: a whole document "<VORLANE><COMM>...</COMM></VORLANE>"
// read into pMgr (the text is cut in place; zero-terminated). The XML
// reader's result.
int32_t VlCommConfigureFromText(VlCommMgr* pMgr, char* text);
// The same from a file (through the device root); VlXmlRead's result.
int32_t VlCommConfigureFromFile(VlCommMgr* pMgr, const char* path);
// Writes the manager as "<VORLANE><COMM>...</COMM></VORLANE>" to path.
int32_t VlCommConfigurationSave(VlCommMgr* pMgr, const char* path);
