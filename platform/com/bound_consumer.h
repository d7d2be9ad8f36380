// A data-bound consumer: what a data-aware control of a form does with its data source. Bound to
// one data member of a source, it listens to the source, takes the member's row position and the
// row set behind it, learns the columns and reads every row through an accessor, each value as a
// text. When the source says the member changed, it binds to the new rows. Used on the source's
// apartment thread. The source holds the consumer as its listener until unbind() (or the source's
// end); the consumer holds the source while bound.
#pragma once

#include <string>
#include <vector>

#include "platform/com/data_source.h"
#include "platform/com/object.h"

class CBoundConsumer final : public DataSourceListener, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    ~CBoundConsumer() override;

    // A new consumer (not bound), with a reference in *out.
    static HRESULT create(CBoundConsumer** out);

    // Listens to source and binds to member's rows. Binding fails while the source has no rows
    // to give (the source's HRESULT); the consumer still listens and binds when the member changes.
    HRESULT bind(DataSource* source, std::u16string_view member);
    // Stops listening and lets the rows go.
    void unbind();
    bool bound() const { return accessor_ != 0; }

    // The column names (the bookmark column left out) and every row's values as UTF-8 texts in
    // column order ("" for a null value). E_UNEXPECTED while not bound.
    HRESULT read(std::vector<std::string>* columns, std::vector<std::vector<std::string>>* rows);

    HRESULT dataMemberChanged(DataMember member) override;
    HRESULT dataMemberAdded(DataMember) override { return S_OK; }
    HRESULT dataMemberRemoved(DataMember) override { return S_OK; }

  protected:
    std::span<const InterfaceEntry> interface_table() override;

  private:
    HRESULT rebind();
    void release_rows();

    ComPtr<DataSource> source_;
    std::u16string member_;
    ComPtr<IUnknown> position_;  // the member's row position
    ComPtr<IUnknown> rowset_;    // its row set (IRowset)
    uintptr_t accessor_ = 0;
    std::vector<std::string> columns_;
};
