// Statements of the ODBC access library on one XDB connection: XStmt runs one SQL text, XQuery
// adds input parameters bound from an XColList, XSelectQuery adds result columns and a cursor of
// a chosen type. Statements are kept and executed again and again with new parameter values;
// every ODBC failure is thrown as XDBSQLEx (xdb.h). Values always travel as bound parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/xdb/xcol.h"
#include "store/xdb/xdb.h"

class XStmt {
  public:
    explicit XStmt(XDB* db) : db_(db) {}
    virtual ~XStmt();
    XStmt(const XStmt&) = delete;
    XStmt& operator=(const XStmt&) = delete;

    // Closes the statement and stores the new text.
    void SetSQL(const char* text);
    // Runs the text: prepared once and then only executed when prepared is set, else directly.
    virtual void Execute(bool prepared);
    // Frees the handle; the text must be prepared again.
    virtual void Close();
    // Closes an open cursor (result not examined).
    void CloseCursor();
    // Rows the last execution touched; -1 when the driver cannot tell.
    SQLLEN RowCount();
    // True when another result follows, false at no data.
    bool MoreResults();
    void SetAttr(SQLINTEGER attribute, SQLULEN value);

    SQLHSTMT Handle() const { return stmt_; }
    XDB* Db() const { return db_; }
    const std::string& SQL() const { return sql_; }

    // Rows a select returns at most (0: no limit), applied before every execution.
    uint32_t max_rows = 0;

  protected:
    void AllocHandle();

    XDB* db_;
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    std::string sql_;
    bool prepared_ = false;
    uint32_t applied_max_rows_ = 0;  // SQL_ATTR_MAX_ROWS as set on the handle
};

class XQuery : public XStmt {
  public:
    explicit XQuery(XDB* db) : XStmt(db), params_(this) {}
    // The text and its parameters: a descriptor (xcol.h), null for none, or "auto" to describe
    // them from the driver (InitParamsFromSQL).
    void SetSQL(const char* text, const char* params);
    void Execute(bool prepared) override;
    // Prepares text and traces the driver's description of its parameters.
    void InitParamsFromSQL(const char* text);
    XColList& Params() { return params_; }

  protected:
    XColList params_;
};

// A statement whose parameters repeat once per row (an INSERT of many rows): each row's in a list
// of its own (a list holds at most XCOL_MAX), numbered one row after the other.
class XRowsQuery : public XStmt {
  public:
    explicit XRowsQuery(XDB* db) : XStmt(db) {}
    // The text and the parameters of one row (a descriptor, xcol.h), for rows rows.
    void SetSQL(const char* text, const char* row_params, int rows);
    void Execute(bool prepared) override;
    XColList& Row(int i) { return *rows_[i]; }

  private:
    std::vector<std::unique_ptr<XColList>> rows_;
};

// Cursor types of XSelectQuery.
inline constexpr int XCURSOR_FORWARD_ONLY = 0;
inline constexpr int XCURSOR_STATIC = 1;
inline constexpr int XCURSOR_KEYSET = 2;
inline constexpr int XCURSOR_DYNAMIC = 3;

class XSelectQuery : public XQuery {
  public:
    explicit XSelectQuery(XDB* db) : XQuery(db), cols_(this) {}
    ~XSelectQuery() override;
    // The text, its result columns (a descriptor, or "auto" to leave them unset) and parameters.
    void SetSQL(const char* text, const char* cols, const char* params);
    // Runs the query with a cursor of the type (set only before the first preparation).
    void Open(bool prepared, int cursor_type);
    // Open, then the first fetch: EOF and BOF both set when there is no row.
    void OpenFirst(bool prepared, int cursor_type);
    // SQL_FETCH_NEXT, SQL_FETCH_FIRST, SQL_FETCH_LAST or SQL_FETCH_PRIOR.
    void Fetch(SQLSMALLINT direction = SQL_FETCH_NEXT);
    void CloseCursor();
    void Close() override;
    // Builds and binds the result columns from the executed statement; false without columns.
    bool DescribeResult();
    void AddRow();

    bool IsEOF() const { return eof_; }
    bool IsBOF() const { return bof_; }
    XColList& Cols() { return cols_; }

  private:
    XColList cols_;
    int cursor_type_ = XCURSOR_FORWARD_ONLY;
    bool cursor_open_ = false;
    bool bof_ = true;
    bool eof_ = true;
};
