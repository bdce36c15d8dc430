/*
 * Fixes a session's transfer encoding at construction and then converts texts to and from protocol
 * strings with it. The constructor turns the code page into a name and into the page that
 * encode_for_transfer and decode_from_transfer share, so both directions use one encoding. They
 * treat the length limit differently: encoding beyond it throws, while decoding ignores the rest.
 */
#include "base/string_converter.h"

#include "base/exception.h"
#include "runtime/log.h"

namespace kyv {

namespace {

// Changes only a to z, so the result does not depend on the process locale: utf-8 becomes UTF-8.
std::wstring ascii_upper(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    return out;
}

}  // namespace

KyvdStringConverter::KyvdStringConverter(std::wstring_view host_encoding, std::uint16_t transfer_code_page) {
    std::wstring_view transfer;
    switch (transfer_code_page) {
        case 65001:
            transfer = L"UTF8";
            transfer_page_ = ivra::string::CodePage::utf8;
            break;
        case 1200:
            transfer = L"UTF16";
            transfer_page_ = ivra::string::CodePage::utf16le;
            break;
        case 12000:
            transfer = L"UTF32";
            transfer_page_ = ivra::string::CodePage::utf32le;
            break;
        case 1:
            transfer = L"US-ASCII";
            transfer_page_ = ivra::string::CodePage::us_ascii;
            break;
        default:
            throw ivra::IvraIllegalArgumentException(std::wstring(class_name),
                                                     L"The given code page on transport is invalid.");
    }
    host_encoding_ = ascii_upper(host_encoding);
    transfer_encoding_ = ascii_upper(transfer);
    host_locale_name_ = L"." + host_encoding_;
    transfer_locale_name_ = L"." + transfer_encoding_;
    ivra::log_debug(class_name, L"setup host=%ls, transfer=%ls.", host_encoding_, transfer_encoding_);
}

ivra::Bytes KyvdStringConverter::encode_for_transfer(std::wstring_view text) const {
    std::string bytes = ivra::string::encode(text, transfer_page_);
    // The limit counts encoded bytes, not characters: UTF32 spends four bytes on each, so 16384
    // characters already make 65536 bytes and throw.
    if (bytes.size() > max_protocol_string) {
        throw KyvdException(
            std::wstring(class_name),
            ivra::format_printf(L"The text needs %zu bytes, more than a protocol string holds.", bytes.size()),
            Reason::none);
    }
    return {bytes.begin(), bytes.end()};
}

std::wstring KyvdStringConverter::decode_from_transfer(ivra::ByteView bytes) const {
    // first() requires a count no larger than the view, hence the minimum of the two sizes.
    return ivra::string::decode(ivra::as_chars(bytes.first(std::min(bytes.size(), max_protocol_string))),
                                transfer_page_);
}

}  // namespace kyv
