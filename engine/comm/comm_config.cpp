// COMM section readers and writers. Divisions: attributes, readers,
// writers, whole documents.
#include "engine/comm/comm_config.h"

#include <cstring>

#include "engine/runtime/log.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"

namespace {

// The value of the last attribute of that name (null when absent).
const char* Attribute(const VlXmlAttribute* attributes, const char* name)
{
    // There is no early break, so a later duplicate overwrites an earlier one: NAME="A" NAME="B"
    // yields "B".
    const char* value = nullptr;
    // The array ends at the first null name or at VL_XML_ATTRIBUTE_SLOTS, whichever comes first,
    // so a completely filled array needs no terminator. A null array falls through to the null
    // result.
    for (uint32_t i = 0; attributes != nullptr && i < VL_XML_ATTRIBUTE_SLOTS && attributes[i].name != nullptr; ++i) {
        if (strcmp(attributes[i].name, name) == 0) value = attributes[i].value;
    }
    return value;
}

// Missing attributes come back as null from Attribute, and passing null to %s is undefined, so
// names and types go through here before they are printed.
const char* Shown(const char* text)
{
    return text != nullptr ? text : "(none)";
}

// Readers run inside the XML scan, which knows where the element starts in
// the file: the line lets a misspelt setting be found.
void LogElement(const char* element, const char* name, const char* type, const char* what, int32_t result)
{
    uint32_t line = 0;
    VlXmlCurrentPosition(&line, nullptr);
    // The same text goes to the OS log and to the engine log. Keep the two formats alike; the
    // tests search captured lines for the "line N: ELEMENT" part.
    VlOsLogPrint(VL_OS_LOG_WARN, "COMM line %u: %s NAME=\"%s\" TYPE=\"%s\": %s (%d)", line, element, Shown(name),
                 Shown(type), what, result);
    VL_LOG(VLLOG_WARNING, VLLOG_SUBSYS_COMM, "line %u: %s NAME=\"%s\" TYPE=\"%s\": %s (%d)", line, element, Shown(name),
           Shown(type), what, result);
}

// Kind of the factory row of a type name; 0 when there is none.
uint32_t FactoryKind(const char* typeName)
{
    VlLookupValue value = 0;
    // Callers compare the result with the kind they want, so 0 must stay unused as a real kind.
    if (VlLookupGet(vlCommMgrFactoryObj, typeName, nullptr, &value, nullptr) < 0) return 0;
    // The factory row holds the address of a VlCommClass as an integer value, hence the conversion
    // back to a pointer.
    return VlLookupToPointer<const VlCommClass>(value)->kind;
}

// Creates the element's object; null (and logged) when it cannot be made.
VlCommObject* CreateFromElement(const char* element, uint32_t kind, VlXmlAttribute* attributes, VlCommMgr* pMgr)
{
    const char* name = Attribute(attributes, "NAME");
    const char* type = Attribute(attributes, "TYPE");
    const char* context = Attribute(attributes, "CONTEXT");
    // Without a manager there is nowhere to create anything. This is the one null result that is
    // returned without a log entry.
    if (pMgr == nullptr) return nullptr;
    const uint32_t found = FactoryKind(type);
    // One comparison catches two mistakes, because an unknown type gives 0. TYPE="DUMMY" in a
    // PROTOCOL element exists in the factory but has the interface kind, so it is reported as the
    // other kind and not created.
    if (found != kind) {
        LogElement(element, name, type, found == 0 ? "unknown type, nothing created" : "type of the other kind",
                   VL_ERR_NOT_FOUND);
        return nullptr;
    }
    const int32_t result = VlCommCreateObject(pMgr, name, type, context);
    if (result < 0) {
        LogElement(element, name, type, "not created", result);
        return nullptr;
    }
    // VlCommCreateObject returns just a status, so the new object is taken from the end of the
    // array. This relies on creation appending, and on nothing else being created in between.
    return pMgr->objects[pMgr->objectCount - 1];
}

// The order here is the order of attachment, whatever order the attributes have in the element.
// INTERFACE2 written before INTERFACE is still attached second.
constexpr const char* kInterfaceAttributes[] = {"INTERFACE", "INTERFACE2", "INTERFACE3", "INTERFACE4"};

int32_t WriteLine(VlFileHandle file, uint32_t depth, const char* text)
{
    if (VlXmlIndent(file, depth) < 0) return VL_ERR_FAILED;
    // A count of zero is treated as a failure too, so text must not be empty.
    return VlFprintf(file, "%s", text) > 0 ? VL_OK : VL_ERR_FAILED;
}

// One INTERFACE or PROTOCOL element with its property table.
int32_t WriteObject(VlFileHandle file, uint32_t depth, VlCommObject* object, const char* head, const char* type,
                    const char* end)
{
    // head and type are format strings that each take one %s, for the object's name and its type
    // name. The opening tag is left unclosed until it is known whether a property table follows.
    // An error returns at once and leaves what was already written in the file.
    if (VlXmlIndent(file, depth) < 0) return VL_ERR_FAILED;
    if (VlFprintf(file, head, object->name) <= 0) return VL_ERR_FAILED;
    if (VlFprintf(file, type, object->typeName) <= 0) return VL_ERR_FAILED;
    // An object without a property table has no children to write, so its element closes itself
    // and end is not used.
    if (object->properties == nullptr) return VlFprintf(file, "/>\n") > 0 ? VL_OK : VL_ERR_FAILED;
    if (VlFprintf(file, ">\n") <= 0) return VL_ERR_FAILED;
    // The property writer takes the address of an object pointer, as the tag callbacks do. A local
    // copy serves, so the caller's *ppObject keeps pointing to the manager.
    void* target = object;
    const int32_t result = VlXmlWriteProperties(object->properties, file, depth + 1, &target, 0);
    if (result < 0) return result;
    return WriteLine(file, depth, end);
}

// The child table is defined further down, and the extern declaration in the header makes it
// usable here. The empty entry ends the table, as it does in the other tag tables.
const VlXmlTag kCommTag[] = {
    {.name = "COMM",
     .writer = VlXmlDefaultWriter,
     .reader = VlXmlDefaultReader,
     .resolver = VlXmlDefaultObject,
     .children = gCommMgrXmlTags},
    {},
};
const VlXmlTag kRootTags[] = {
    {.name = "VORLANE",
     .writer = VlXmlDefaultWriter,
     .reader = VlXmlDefaultReader,
     .resolver = VlXmlDefaultObject,
     .children = kCommTag},
    {},
};

}  // namespace

const VlXmlTag gCommMgrXmlInterfaceTags[] = {
    {.name = "PROPERTY",
     .writer = VlCommMgrXmlParamWriter,
     .reader = VlCommMgrXmlParamReader,
     .resolver = VlXmlDefaultObject},
    {},
};

const VlXmlTag gCommMgrXmlProtocolTags[] = {
    {.name = "PROPERTY",
     .writer = VlCommMgrXmlParamWriter,
     .reader = VlCommMgrXmlParamReader,
     .resolver = VlXmlDefaultObject},
    {},
};

// Reading depends on what already exists: a protocol attaches to interfaces made before it, and a
// message names a protocol made before it. Keep the entries in this order, which is also the order
// of the elements in saved text.
const VlXmlTag gCommMgrXmlTags[] = {
    {.name = "INTERFACE",
     .writer = VlCommMgrXmlInterfaceWriter,
     .reader = VlCommMgrXmlInterfaceReader,
     .resolver = VlXmlDefaultObject,
     .children = gCommMgrXmlInterfaceTags},
    {.name = "PROTOCOL",
     .writer = VlCommMgrXmlProtocolWriter,
     .reader = VlCommMgrXmlProtocolReader,
     .resolver = VlXmlDefaultObject,
     .children = gCommMgrXmlProtocolTags},
    {.name = "MESSAGE",
     .writer = VlCommMgrXmlMessageWriter,
     .reader = VlCommMgrXmlMessageReader,
     .resolver = VlXmlDefaultObject},
    {},
};

// ----------------------------------------------------------------- readers

int32_t VlCommMgrXmlInterfaceReader(const char*, VlXmlAttribute* attributes, void** ppObject, const VlPropertyEntry**,
                                    const VlXmlTag**)
{
    // A null ppObject is the one case that returns an error. Otherwise the manager in *ppObject is
    // replaced by the new object, or by null, and that is what the PROPERTY children receive.
    if (ppObject == nullptr) return VL_ERR_ARGUMENT;
    *ppObject = CreateFromElement("INTERFACE", VL_COMM_KIND_INTERFACE, attributes, static_cast<VlCommMgr*>(*ppObject));
    return VL_OK;
}

int32_t VlCommMgrXmlProtocolReader(const char*, VlXmlAttribute* attributes, void** ppObject, const VlPropertyEntry**,
                                   const VlXmlTag**)
{
    if (ppObject == nullptr) return VL_ERR_ARGUMENT;
    // The manager has to be fetched before *ppObject is overwritten with the protocol, because the
    // attachments below still need it.
    VlCommMgr* pMgr = static_cast<VlCommMgr*>(*ppObject);
    VlCommObject* protocol = CreateFromElement("PROTOCOL", VL_COMM_KIND_PROTOCOL, attributes, pMgr);
    *ppObject = protocol;
    // The failure has already been logged where it was found. Returning VL_OK lets the scan go on
    // to the next element.
    if (protocol == nullptr) return VL_OK;
    for (const char* attribute : kInterfaceAttributes) {
        const char* interface = Attribute(attributes, attribute);
        // The numbered attributes are independent, so a gap such as INTERFACE plus INTERFACE3 does
        // not stop the search.
        if (interface == nullptr) continue;
        // A failed attachment neither removes the protocol nor keeps the remaining interfaces from
        // being tried.
        const int32_t attached = VlCommAttachInterface(pMgr, protocol->name, interface);
        // An interface declared later in the file is not there yet.
        if (attached < 0) LogElement("PROTOCOL", protocol->name, interface, "interface not attached", attached);
    }
    return VL_OK;
}

int32_t VlCommMgrXmlParamReader(const char*, VlXmlAttribute* attributes, void** ppObject, const VlPropertyEntry**,
                                const VlXmlTag**)
{
    if (ppObject == nullptr || *ppObject == nullptr) return VL_OK;  // the element made no object
    VlCommObject* object = static_cast<VlCommObject*>(*ppObject);
    const char* name = Attribute(attributes, "NAME");
    const char* value = Attribute(attributes, "VALUE");
    // An object whose class has no property table is reported in the same way as a PROPERTY
    // without a NAME. The object's name takes the TYPE place in the log line, which tells whose
    // setting was refused.
    if (object->properties == nullptr || name == nullptr) {
        LogElement("PROPERTY", name, object->name, "no such property", VL_ERR_NOT_FOUND);
        return VL_OK;
    }
    // The value is handed over as text, and the property engine turns it into the type of the
    // field: "9600" for BaudRate ends up as the number 9600.
    VlVariant text;
    memset(&text, 0, sizeof text);
    text.type = VL_VARIANT_TEXT;
    // A missing VALUE counts as empty text. What empty text does is up to the property; for the
    // TCP IP it leaves the address as it was.
    text.value.text = value != nullptr ? value : "";
    const int32_t result = VlPropertySet(object->properties, name, &text, object);
    if (result < 0)
        LogElement("PROPERTY", name, object->name, result == VL_ERR_NOT_FOUND ? "no such property" : "value refused",
                   result);
    return VL_OK;
}

int32_t VlCommMgrXmlMessageReader(const char*, VlXmlAttribute* attributes, void** ppObject, const VlPropertyEntry**,
                                  const VlXmlTag**)
{
    if (ppObject == nullptr || *ppObject == nullptr) return VL_OK;
    VlCommMgr* pMgr = static_cast<VlCommMgr*>(*ppObject);
    const char* name = Attribute(attributes, "NAME");
    const char* protocol = Attribute(attributes, "PROTOCOL");
    const char* direction = Attribute(attributes, "DIRECTION");
    const char* className = Attribute(attributes, "TYPE");
    const char* handler = Attribute(attributes, "HANDLER");
    VlLookupValue type = 0;
    VlLookupValue messageClass = 0;
    // Both names are resolved before anything is changed, so an unknown NAME or TYPE leaves
    // neither a route nor a handler behind.
    if (VlLookupGet(gMessageType, name, nullptr, &type, nullptr) < 0) {
        LogElement("MESSAGE", name, className, "no such message type", VL_ERR_NOT_FOUND);
        return VL_OK;
    }
    if (VlLookupGet(gMessageClass, className, nullptr, &messageClass, nullptr) < 0) {
        LogElement("MESSAGE", name, className, "no such message class", VL_ERR_NOT_FOUND);
        return VL_OK;
    }
    // Both directions are on unless DIRECTION is exactly INCOMING or OUTGOING. An absent or
    // different word therefore means both.
    bool outgoing = true;
    bool incoming = true;
    if (direction != nullptr && strcmp(direction, "INCOMING") == 0) outgoing = false;
    if (direction != nullptr && strcmp(direction, "OUTGOING") == 0) incoming = false;
    if (outgoing) {
        const int32_t routed = VlCommAttachOutgoingMessage(pMgr, static_cast<uint32_t>(type), protocol,
                                                           static_cast<uint32_t>(messageClass));
        // A failed route ends the element here, so no handler is bound for a message that was
        // meant to go both ways.
        if (routed < 0) {
            LogElement("MESSAGE", name, className, "not routed", routed);
            return VL_OK;
        }
    }
    // HANDLER is ignored for OUTGOING. With no DIRECTION and no HANDLER the message is simply
    // routed, and no warning is given; INCOMING alone without a handler has no effect and is
    // logged.
    if (incoming && handler != nullptr) {
        const int32_t bound = VlCommAttachIncomingMessage(pMgr, static_cast<uint32_t>(type), protocol, handler,
                                                          static_cast<uint32_t>(messageClass));
        if (bound < 0) LogElement("MESSAGE", name, handler, "handler not set", bound);
    } else if (incoming && !outgoing) {
        LogElement("MESSAGE", name, className, "INCOMING without HANDLER", VL_ERR_NOT_FOUND);
    }
    return VL_OK;
}

// ----------------------------------------------------------------- writers

int32_t VlCommMgrXmlInterfaceWriter(const VlXmlTag*, VlFileHandle file, uint32_t depth, void** ppObject,
                                    const VlPropertyEntry**)
{
    if (file == nullptr || ppObject == nullptr || *ppObject == nullptr) return VL_ERR_ARGUMENT;
    VlCommMgr* pMgr = static_cast<VlCommMgr*>(*ppObject);
    // Objects are written in creation order, and those of the other kind are left to the protocol
    // writer.
    for (uint32_t i = 0; i < pMgr->objectCount; ++i) {
        VlCommObject* object = pMgr->objects[i];
        if (object->kind != VL_COMM_KIND_INTERFACE) continue;
        // The space between the attributes is at the end of the head format here, while the
        // protocol writer has it at the start of the type format. Change the two strings of a pair
        // together.
        const int32_t result =
            WriteObject(file, depth, object, "<INTERFACE NAME=\"%s\" ", "TYPE=\"%s\"", "</INTERFACE>\n");
        if (result < 0) return result;
    }
    return VL_OK;
}

int32_t VlCommMgrXmlProtocolWriter(const VlXmlTag*, VlFileHandle file, uint32_t depth, void** ppObject,
                                   const VlPropertyEntry**)
{
    if (file == nullptr || ppObject == nullptr || *ppObject == nullptr) return VL_ERR_ARGUMENT;
    VlCommMgr* pMgr = static_cast<VlCommMgr*>(*ppObject);
    for (uint32_t i = 0; i < pMgr->objectCount; ++i) {
        VlCommObject* object = pMgr->objects[i];
        if (object->kind != VL_COMM_KIND_PROTOCOL) continue;
        const int32_t result =
            WriteObject(file, depth, object, "<PROTOCOL NAME=\"%s\"", " TYPE=\"%s\"", "</PROTOCOL>\n");
        if (result < 0) return result;
    }
    return VL_OK;
}

int32_t VlCommMgrXmlMessageWriter(const VlXmlTag*, VlFileHandle file, uint32_t depth, void** ppObject,
                                  const VlPropertyEntry**)
{
    if (file == nullptr || ppObject == nullptr || *ppObject == nullptr) return VL_ERR_ARGUMENT;
    VlCommMgr* pMgr = static_cast<VlCommMgr*>(*ppObject);
    // The index is the message class number, 0 for DATA and 1 for REQUEST. The words must be ones
    // the message reader finds in gMessageClass.
    const char* classNames[VL_COMM_MSG_CLASSES] = {"DATA", "REQUEST"};
    for (uint32_t type = 1; type <= VL_MSG_TYPE_MAX; ++type) {
        const char* typeName = nullptr;
        // A type number without a name cannot be expressed in the file, so its routes and handlers
        // are left out.
        if (VlLookupGetKey(gMessageType, static_cast<VlLookupValue>(type), &typeName) < 0) continue;
        for (uint32_t slot = 0; slot < VL_COMM_ROUTE_SLOTS; ++slot) {
            for (uint32_t c = 0; c < VL_COMM_MSG_CLASSES; ++c) {
                VlCommObject* proto = pMgr->routes[VlCommRouteIndex(type, slot, c)];
                // A free slot does not end the search, because each slot and class pair is looked
                // at by itself.
                if (proto == nullptr) continue;
                if (VlXmlIndent(file, depth) < 0) return VL_ERR_FAILED;
                if (VlFprintf(file, "<%s %s=\"%s\" %s=\"%s\" %s=\"%s\" %s=\"%s\"/>\n", "MESSAGE", "NAME", typeName,
                              "PROTOCOL", proto->name, "TYPE", classNames[c], "DIRECTION", "OUTGOING") <= 0) {
                    return VL_ERR_FAILED;
                }
            }
        }
        // Incoming handlers are kept in the protocols and not in the route table, so they need a
        // second pass. A message read without DIRECTION but with a HANDLER is thus written as two
        // elements, one OUTGOING and one INCOMING.
        for (uint32_t i = 0; i < pMgr->objectCount; ++i) {
            VlCommObject* object = pMgr->objects[i];
            if (object->kind != VL_COMM_KIND_PROTOCOL) continue;
            // The cast is valid because of the kind check above, and because the common object
            // part lies at the start of a protocol.
            const VlCommProtocol* proto = reinterpret_cast<const VlCommProtocol*>(object);
            for (uint32_t c = 0; c < VL_COMM_MSG_CLASSES; ++c) {
                // Handlers lie in one flat array with the classes of a type side by side: with two
                // classes, type 3 and class 1 give index 7.
                const VlCommMsgHandler handler = proto->handlers[type * VL_COMM_MSG_CLASSES + c];
                const char* handlerName = nullptr;
                // The file stores handler names, so the function address is looked up backwards in
                // the manager's table. A handler without a name there is skipped. Names sharing
                // one function cannot be told apart by this lookup.
                if (handler == nullptr || pMgr->handlerNames == nullptr ||
                    VlLookupGetKey(pMgr->handlerNames, reinterpret_cast<VlLookupValue>(handler), &handlerName) < 0) {
                    continue;
                }
                if (VlXmlIndent(file, depth) < 0) return VL_ERR_FAILED;
                if (VlFprintf(file, "<%s %s=\"%s\" %s=\"%s\" %s=\"%s\" %s=\"%s\" %s=\"%s\"/>\n", "MESSAGE", "NAME",
                              typeName, "PROTOCOL", object->name, "TYPE", classNames[c], "DIRECTION", "INCOMING",
                              "HANDLER", handlerName) <= 0) {
                    return VL_ERR_FAILED;
                }
            }
        }
    }
    return VL_OK;
}

int32_t VlCommMgrXmlParamWriter(const VlXmlTag*, VlFileHandle, uint32_t, void**, const VlPropertyEntry**)
{
    // Success without output lets the PROPERTY entry have a writer like the other tags while
    // WriteObject does the actual work.
    return VL_OK;
}

// ---------------------------------------------------------- whole documents

int32_t VlCommConfigureFromText(VlCommMgr* pMgr, char* text)
{
    if (pMgr == nullptr || text == nullptr) return VL_ERR_ARGUMENT;
    // The manager is the object of the root element and has to arrive unchanged at the children of
    // COMM, whose readers cast it back to VlCommMgr.
    return VlXmlReadText(text, kRootTags, pMgr, nullptr, nullptr);
}

int32_t VlCommConfigureFromFile(VlCommMgr* pMgr, const char* path)
{
    if (pMgr == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    return VlXmlRead(path, kRootTags, pMgr);
}

int32_t VlCommConfigurationSave(VlCommMgr* pMgr, const char* path)
{
    if (pMgr == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    // Saving goes through the same tag tree as reading, so a new element needs both a reader and a
    // writer in its table entry.
    return VlXmlWrite(path, kRootTags, pMgr);
}
