/*
 * Runs SQL text on a statement handle that is allocated at first need and freed by Close. SetSQL
 * closes the statement and stores new text, the derived classes then rebuild their column lists,
 * and execution binds those lists before the shared XStmt::Execute prepares or runs the text. The
 * base class state (handle, prepared flag, row limit last applied) describes one handle and is
 * reset together with it. A select goes through Open, then Fetch, which keeps the EOF and BOF
 * flags. Failures are thrown by XDB::Check, except where a result is deliberately dropped or
 * turned into a return value.
 */
#include "store/xdb/xstmt.h"

#include <strings.h>

#include <cstring>

#include <vector>

XStmt::~XStmt() {
    XStmt::Close();
}

void XStmt::AllocHandle() {
    // Check gets no statement here because none exists yet when the allocation fails.
    if (stmt_ == SQL_NULL_HSTMT) db_->Check(SQLAllocHandle(SQL_HANDLE_STMT, db_->Handle(), &stmt_));
}

void XStmt::SetSQL(const char* text) {
    // Virtual call: for a select it also resets the open-cursor state before the handle goes.
    Close();
    sql_ = text;
}

void XStmt::Execute(bool prepared) {
    XDB_TRACE("XDB: executing '%s'", sql_.c_str());
    AllocHandle();
    // Set on the handle only when it changes: the same value set again is no change, and some
    // drivers lose the next result of a prepared statement when it is set again.
    if (max_rows != applied_max_rows_) {
        SetAttr(SQL_ATTR_MAX_ROWS, max_rows);
        // Recorded only after SetAttr succeeded, so a failed attempt is repeated at the next
        // execution.
        applied_max_rows_ = max_rows;
    }
    // The driver only reads the text (the API's pointer is not const).
    auto* text = reinterpret_cast<SQLCHAR*>(sql_.data());
    if (prepared) {
        if (!prepared_) {
            db_->Check(SQLPrepare(stmt_, text, SQL_NTS), stmt_);
            // Reached only when SQLPrepare passed Check; after a failure the next prepared
            // execution prepares again.
            prepared_ = true;
        }
        // An UPDATE or DELETE that touches no row may yield SQL_NO_DATA, which Check returns
        // without throwing.
        db_->Check(SQLExecute(stmt_), stmt_);
    } else {
        db_->Check(SQLExecDirect(stmt_, text, SQL_NTS), stmt_);
    }
}

void XStmt::Close() {
    if (stmt_ != SQL_NULL_HSTMT) (void)SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = SQL_NULL_HSTMT;
    prepared_ = false;
    // A new handle starts without a row limit, which is 0. With max_rows at 50 the next Execute
    // therefore sets the limit again; with 0 it sets nothing.
    applied_max_rows_ = 0;
}

void XStmt::CloseCursor() {
    // SQL_CLOSE discards pending rows but keeps the prepared statement and its bindings, and does
    // nothing when no cursor is open.
    if (stmt_ != SQL_NULL_HSTMT) (void)SQLFreeStmt(stmt_, SQL_CLOSE);
}

SQLLEN XStmt::RowCount() {
    SQLLEN rows = -1;
    // A missing handle or a failed call gives -1 instead of an exception.
    if (stmt_ == SQL_NULL_HSTMT || !SQL_SUCCEEDED(SQLRowCount(stmt_, &rows))) return -1;
    return rows;
}

bool XStmt::MoreResults() {
    const SQLRETURN rc = db_->Check(SQLMoreResults(stmt_), stmt_);
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// An integer attribute travels inside the pointer argument itself. The setting belongs to the
// current handle, so Close or SetSQL loses it.
void XStmt::SetAttr(SQLINTEGER attribute, SQLULEN value) {
    AllocHandle();
    db_->Check(SQLSetStmtAttr(stmt_, attribute, reinterpret_cast<SQLPOINTER>(value), 0), stmt_);
}

void XQuery::SetSQL(const char* text, const char* params) {
    XStmt::SetSQL(text);
    params_.Clear();
    if (params && strcasecmp(params, "auto") == 0)
        InitParamsFromSQL(text);
    else
        params_.Parse(XCOL_PARAM, params);
}

void XQuery::Execute(bool prepared) {
    // Binding needs a handle, so it is allocated before XStmt::Execute would do it.
    AllocHandle();
    params_.BindAll();
    XStmt::Execute(prepared);
}

void XQuery::InitParamsFromSQL(const char* text) {
    AllocHandle();
    // SQLPrepare takes a non-const pointer, hence a copy, including the terminator that SQL_NTS
    // relies on.
    std::vector<SQLCHAR> sql(text, text + strlen(text) + 1);
    db_->Check(SQLPrepare(stmt_, sql.data(), SQL_NTS), stmt_);
    SQLSMALLINT count = 0;
    db_->Check(SQLNumParams(stmt_, &count), stmt_);
    XDB_TRACE("XDB: XQuery(%s): %d params", text, count);
    if (!db_->Supports(SQL_API_SQLDESCRIBEPARAM))
        throw XDBEx("XQuery::InitParamsFromSQL - driver doesn't support DescribeParam");
    for (SQLUSMALLINT i = 1; i <= count; ++i) {
        SQLSMALLINT type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        db_->Check(SQLDescribeParam(stmt_, i, &type, &size, &digits, &nullable), stmt_);
        XDB_TRACE("XDB: param %d: data type %d; size %d; decimal digits %d; nullable %d", i, type,
                  static_cast<int>(size), digits, nullable);
    }
}

void XRowsQuery::SetSQL(const char* text, const char* row_params, int rows) {
    // Frees the old handle before the lists bound to it are destroyed below.
    XStmt::SetSQL(text);
    rows_.clear();
    for (int i = 0; i < rows; ++i) {
        rows_.push_back(std::make_unique<XColList>(this));
        rows_.back()->Parse(XCOL_PARAM, row_params);
    }
}

void XRowsQuery::Execute(bool prepared) {
    AllocHandle();
    int first = 0;
    for (auto& row : rows_) {
        // first is the number of parameters in the rows before this one: with three rows of four
        // parameters it is 0, 4 and 8.
        row->BindAll(first);
        first += row->Count();
    }
    XStmt::Execute(prepared);
}

XSelectQuery::~XSelectQuery() {
    // Frees the handle while the column and parameter lists, which are destroyed after this body,
    // still exist.
    XSelectQuery::Close();
}

void XSelectQuery::SetSQL(const char* text, const char* cols, const char* params) {
    XQuery::SetSQL(text, params);
    cols_.Clear();
    // With "auto" the list stays empty until DescribeResult fills it from the executed statement.
    if (!(cols && strcasecmp(cols, "auto") == 0)) cols_.Parse(XCOL_RESULT, cols);
}

void XSelectQuery::Open(bool prepared, int cursor_type) {
    // A statement cannot be executed again while its previous cursor is open.
    CloseCursor();
    cursor_type_ = cursor_type;
    AllocHandle();
    // The cursor type must be set before the statement is prepared; ODBC rejects the change
    // afterwards.
    if (!prepared_) {
        switch (cursor_type) {
            case XCURSOR_STATIC:
                if (!(db_->ScrollOptions() & SQL_SO_STATIC))
                    throw XDBEx("Static cursors are not supported by the driver");
                SetAttr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_STATIC);
                break;
            case XCURSOR_KEYSET:
                if (!(db_->ScrollOptions() & SQL_SO_KEYSET_DRIVEN))
                    throw XDBEx("Keyset cursors are not supported by the driver");
                SetAttr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_KEYSET_DRIVEN);
                break;
            case XCURSOR_DYNAMIC:
                if (!(db_->ScrollOptions() & SQL_SO_DYNAMIC))
                    throw XDBEx("Dynamic cursors are not supported by the driver");
                SetAttr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_DYNAMIC);
                break;
            default:
                break;
        }
    }
    params_.BindAll();
    cols_.BindAll();
    // Calls the base version directly, since the parameters are already bound above.
    XStmt::Execute(prepared);
    cursor_open_ = true;
}

void XSelectQuery::OpenFirst(bool prepared, int cursor_type) {
    Open(prepared, cursor_type);
    Fetch(SQL_FETCH_NEXT);
    // An empty result leaves Fetch with EOF set and BOF clear; copying EOF sets both. With a row
    // both stay clear.
    bof_ = eof_;
}

void XSelectQuery::Fetch(SQLSMALLINT direction) {
    SQLRETURN rc;
    if (cursor_type_ == XCURSOR_FORWARD_ONLY) {
        rc = SQLFetch(stmt_);
    } else {
        SQLULEN rows = 0;
        SQLUSMALLINT status = 0;
        rc = SQLExtendedFetch(stmt_, direction, 1, &rows, &status);
    }
    if (rc != SQL_NO_DATA) {
        bof_ = eof_ = false;
    } else if (direction == SQL_FETCH_NEXT) {
        eof_ = true;
        bof_ = false;
    } else if (direction == SQL_FETCH_PRIOR) {
        bof_ = true;
        eof_ = false;
    } else {
        // No data for first or last means the result has no rows at all, so both ends apply.
        bof_ = eof_ = true;
    }
    db_->Check(rc, stmt_);
}

void XSelectQuery::CloseCursor() {
    if (!cursor_open_) return;
    XStmt::CloseCursor();
    cursor_open_ = false;
}

void XSelectQuery::Close() {
    CloseCursor();
    XStmt::Close();
}

// Call after execution. Writes the driver's column description as a descriptor and parses it: an
// integer ID, a varchar(40) NAME and a decimal(10,2) PRICE become "ID:i, NAME:c40, PRICE:d10.2".
bool XSelectQuery::DescribeResult() {
    SQLSMALLINT count = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt_, &count))) return true;
    if (count == 0) return false;
    std::string descriptor;
    for (SQLUSMALLINT i = 1; i <= count; ++i) {
        SQLCHAR name[32] = {};
        SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        if (!SQL_SUCCEEDED(SQLDescribeCol(stmt_, i, name, sizeof name, &name_length, &type, &size,
                                          &digits, &nullable)))
            continue;
        if (!descriptor.empty()) descriptor += ", ";
        descriptor += reinterpret_cast<const char*>(name);
        descriptor += ':';
        switch (type) {
            case SQL_WCHAR: case SQL_WVARCHAR: case SQL_WLONGVARCHAR:
                descriptor += "o" + std::to_string(size);
                break;
            case SQL_BIT: case SQL_TINYINT: case SQL_BIGINT: case SQL_INTEGER: case SQL_SMALLINT:
                descriptor += "i";
                break;
            case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY:
                descriptor += "b" + std::to_string(size);
                break;
            case SQL_CHAR: case SQL_VARCHAR: case SQL_LONGVARCHAR:
                descriptor += "c" + std::to_string(size);
                break;
            case SQL_NUMERIC: case SQL_DECIMAL:
                descriptor += "d" + std::to_string(size) + "." + std::to_string(digits);
                break;
            case SQL_FLOAT: case SQL_REAL: case SQL_DOUBLE:
                descriptor += "r";
                break;
            case SQL_TIME: case SQL_TIMESTAMP: case SQL_TYPE_DATE: case SQL_TYPE_TIME:
            case SQL_TYPE_TIMESTAMP:
                descriptor += "t";
                break;
            default:
                break;
        }
    }
    cols_.Parse(XCOL_RESULT, descriptor.c_str());
    cols_.BindAll();
    return true;
}

void XSelectQuery::AddRow() {
    // Inserts a row from the bound column buffers; row 1 is the whole rowset, as Fetch reads one
    // row at a time.
    db_->Check(SQLSetPos(stmt_, 1, SQL_ADD, SQL_LOCK_NO_CHANGE), stmt_);
}
