// Activation: creating objects by class id or ProgID. A class is looked up in the layer's
// built-in classes (Global Interface Table, Recordset), then in the registry file, whose
// InprocServer32 names the module to load (dlopen) and ask through its DllGetClassObject export.
// Loaded modules stay loaded until CoFreeUnusedLibraries finds them unused (DllCanUnloadNow), which
// also happens when the last apartment of the process ends. Safe from any thread.
#pragma once

#include "platform/com/object.h"

inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
inline constexpr uint32_t CLSCTX_ALL = 0x17;

// The four exports of a module.
using DllGetClassObjectFunction = HRESULT (*)(const CLSID* clsid, const IID* iid, void** out);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllRegisterServerFunction = HRESULT (*)();

// The class id of a ProgID (versioned or not) from the registry; CO_E_CLASSSTRING when unknown,
// empty or holding a '\'.
HRESULT CLSIDFromProgID(const char16_t* progid, CLSID* clsid);
// The versioned ProgID of a class id (a new BSTR in *progid); REGDB_E_CLASSNOTREG when none.
HRESULT ProgIDFromCLSID(const CLSID& clsid, char16_t** progid);
// A class's factory (or the iid interface of its class object). REGDB_E_CLASSNOTREG for a class
// id found nowhere, CO_E_DLLNOTFOUND when the module cannot be loaded, CO_E_ERRORINDLL when it
// lacks the export, else what the module answers.
HRESULT CoGetClassObject(const CLSID& clsid, uint32_t context, void* reserved, const IID& iid, void** out);
// A new object of the class (through its factory), asked for iid. An Apartment-threaded class
// created from the MTA is created in the host apartment, and the caller gets a proxy (E_NOINTERFACE
// when none is known for iid). CO_E_NOTINITIALIZED outside an apartment.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid, void** out);
// Unloads every loaded module whose DllCanUnloadNow says S_OK.
void CoFreeUnusedLibraries();

// Makes a class of the layer itself creatable by class id (and ProgID when given), with the
// registry's threading model names ("Both", "Apartment", "Free"); the factory outlives the
// process's use of it.
void com_register_builtin_class(const CLSID& clsid, const char* progid, IClassFactory* factory,
                                const char* threading = "Both");
