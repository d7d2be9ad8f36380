// Field mappers: each converts one field of a fixed-layout record (schema/schema.h) into one
// column value of the ODBC library (store/xdb/xcol.h) and back, and names the column type the
// value needs. Which mapper serves which field type is configuration: [db/fields] names a mapper
// kind for each of 15 field-type keys (a, b, c, c_long, d, s, u4, u2, u1, i4, i2, i1, t, o,
// o_long), read once by InitMappers. Conversion failures of XCol throw XDBEx. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "schema/schema.h"
#include "store/xdb/xcol.h"

class XQuery;
class XSelectQuery;

class TMapper {
  public:
    explicit TMapper(const field_desc* fd) : fd_(fd) {}
    virtual ~TMapper() = default;
    // The column type text (xcol.h) of this field.
    virtual void GetColumnType(std::string& type) const = 0;
    // Reads the column's value into the field (fd's size bytes at field).
    virtual void ColumnToField(const XCol& col, uint8_t* field) const = 0;
    // Writes the field's value into the column.
    virtual void FieldToColumn(const uint8_t* field, XCol& col) const = 0;

  protected:
    const field_desc* fd_;
};

using TMapperFactory = std::unique_ptr<TMapper> (*)(const field_desc* fd);

// Fills the field-type slots from [db/fields]: 0; the INI reader's code for a missing key
// (logged "cannot get mapperName for field type '%s'"); ERR_INVALID_PARAM for a name that is no
// mapper kind ("tfld: cannot find mapper '%s' for field type '%s'\n").
[[nodiscard]] core_result InitMappers();
// A new mapper of the kind in fd's slot. A field type without a mapper logs "TMapper: cannot
// create constructor for field '%s'; type '%c'\n" and ends the process (exit code 13).
std::unique_ptr<TMapper> CreateMapper(const field_desc* fd);

// A field and its own mapper; a copy makes a new mapper for the same field.
struct TFieldMapper {
    explicit TFieldMapper(const field_desc* f) : fd(f), mapper(CreateMapper(f)) {}
    TFieldMapper(const TFieldMapper& other) : TFieldMapper(other.fd) {}
    TFieldMapper(TFieldMapper&&) = default;
    const field_desc* fd;
    std::unique_ptr<TMapper> mapper;
};

// The mappers of a list of fields and their descriptor text ("name:type, name:type").
class TFieldMapperList {
  public:
    // Every field, in field order.
    void BuildAll(const field_desc* fields);
    // The key columns of index, in key order.
    void BuildKey(const field_desc* fields, const index_desc* index);
    // Every field the index does not list, in field order.
    void BuildNonKey(const field_desc* fields, const index_desc* index);
    void RebuildDescriptor();
    // For each entry, with separator between entries: prefix, the field name (with_names), suffix.
    std::string ColumnList(const char* prefix, const char* suffix, const char* separator,
                           bool with_names) const;
    // Result column i into the record's field i.
    void ReadRow(XSelectQuery& query, uint8_t* rec) const;
    // The record's field i into parameter first + i.
    void BindParams(const uint8_t* rec, XQuery& query, int first) const;
    void BindParams(const uint8_t* rec, XColList& params, int first) const;
    // The record's field i into result column first + i.
    void WriteColumns(const uint8_t* rec, XSelectQuery& query, int first) const;

    const std::string& Descriptor() const { return descriptor_; }
    size_t Size() const { return mappers_.size(); }

  private:
    std::vector<TFieldMapper> mappers_;
    std::string descriptor_;
};
