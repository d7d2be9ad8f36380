/*
 * Turns an HRESULT into a fixed English sentence. com_result_text walks one constant table from
 * the top and returns the text of the first row with an equal code. Calls change no state, so they
 * can run on several threads without a lock.
 */
#include "platform/com/hresult.h"

#include "platform/com/recordset_object.h"
#include "platform/com/safearray.h"

namespace {

// The text is a string literal: it lasts as long as the program, and whoever receives it must not
// free it.
struct ResultText {
    HRESULT result;
    const char* text;
};

// Row order matters only for search time while each code appears once; a repeated code would make
// its later row unreachable. A new code needs a row here before it gets a text.
const ResultText texts[] = {
    {S_OK, "The operation completed"},
    {S_FALSE, "The operation completed with a negative answer"},
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "The object does not offer this interface"},
    {E_POINTER, "A required pointer is missing"},
    {E_ABORT, "The operation was aborted"},
    {E_FAIL, "The operation failed"},
    {E_UNEXPECTED, "Unexpected failure"},
    {E_OUTOFMEMORY, "Out of memory"},
    {E_INVALIDARG, "An argument is invalid"},
    {CLASS_E_NOAGGREGATION, "The class cannot be aggregated"},
    {CLASS_E_CLASSNOTAVAILABLE, "The module does not offer this class"},
    {REGDB_E_CLASSNOTREG, "The class is not registered"},
    {REGDB_E_READREGDB, "The class registry cannot be read"},
    {REGDB_E_WRITEREGDB, "The class registry cannot be written"},
    {CO_E_NOTINITIALIZED, "The thread has not joined an apartment"},
    {CO_E_CLASSSTRING, "Unknown class name"},
    {CO_E_DLLNOTFOUND, "The class's module cannot be loaded"},
    {CO_E_ERRORINDLL, "The class's module lacks its entry points"},
    {RPC_E_DISCONNECTED, "The object's apartment has ended"},
    {RPC_E_CHANGED_MODE, "The thread joined the other kind of apartment"},
    {RPC_E_WRONG_THREAD, "The object was called on a thread of another apartment"},
    {DISP_E_UNKNOWNINTERFACE, "Unknown interface id"},
    {DISP_E_MEMBERNOTFOUND, "Member not found"},
    {DISP_E_PARAMNOTFOUND, "Parameter not found"},
    {DISP_E_TYPEMISMATCH, "Type mismatch"},
    {DISP_E_UNKNOWNNAME, "Unknown name"},
    {DISP_E_BADVARTYPE, "Bad variable type"},
    {DISP_E_EXCEPTION, "The member raised an exception"},
    {DISP_E_OVERFLOW, "Out of present range"},
    {DISP_E_BADINDEX, "Invalid index"},
    {DISP_E_ARRAYISLOCKED, "The array is locked"},
    {DISP_E_BADPARAMCOUNT, "Invalid number of parameters"},
    {DISP_E_PARAMNOTOPTIONAL, "Parameter not optional"},
    {TYPE_E_ELEMENTNOTFOUND, "Element not found in the type description"},
    {CONNECT_E_NOCONNECTION, "No such connection"},
    {CONNECT_E_CANNOTCONNECT, "The sink does not offer the outgoing interface"},
    {STG_E_INVALIDFUNCTION, "Invalid stream function"},
    {STG_E_READFAULT, "The stream cannot be read"},
    {SELFREG_E_CLASS, "The class cannot be registered"},
    {RS_E_INVALID_ARGUMENT, "Arguments are of the wrong type, out of range or in conflict"},
    {RS_E_NO_CURRENT_RECORD, "No current record"},
    {RS_E_ITEM_NOT_FOUND, "Item not found in the collection"},
    {RS_E_OBJECT_CLOSED, "Operation not allowed while the object is closed"},
    {RS_E_OBJECT_OPEN, "Operation not allowed while the object is open"},
};

}  // namespace

const char* com_result_text(HRESULT h) {
    // Only the whole value counts, not its severity or facility. E_POINTER, for example, passes
    // four rows and matches the fifth, giving "A required pointer is missing".
    for (const ResultText& t : texts) {
        if (t.result == h) return t.text;
    }
    // A code without a row gives null, even a success code other than S_OK and S_FALSE, so callers
    // must check before using the result as a string.
    return nullptr;
}
