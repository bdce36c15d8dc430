// The secondary base by which sessions, channels, filters, transports, properties and statistics could hand their
// state to another process. Nothing in these programs shares its state: every class that derives from it gets its
// two operations from NotSharedData, which logs "Internal error." and throws KyvInterProcessException.
#pragma once

#include <source_location>
#include <string_view>

namespace kyv {

class KyvInterProcessSharedData {
  public:
    virtual ~KyvInterProcessSharedData() = default;
    virtual void write_shared_data() = 0;
    virtual void read_shared_data() = 0;
};

// Logs "Internal error." at INFO whatever the level, then throws KyvInterProcessException; both name `owner`.
[[noreturn]] void refuse_shared_data(std::wstring_view owner,
                                     std::source_location where = std::source_location::current());

// Self declares `static constexpr std::wstring_view class_name`, its fully qualified name. Base is
// KyvInterProcessSharedData or a class derived from it.
template <class Self, class Base = KyvInterProcessSharedData>
class NotSharedData : public Base {
  public:
    using Base::Base;
    void write_shared_data() override { refuse_shared_data(Self::class_name); }
    void read_shared_data() override { refuse_shared_data(Self::class_name); }
};

}  // namespace kyv
