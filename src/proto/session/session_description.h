// The texts of a session that the application statistics show: User, Encoding, Security (cipher, then digest and
// integrity details) and Compression. They read the negotiated session properties and change nothing.
#pragma once

#include <string>

namespace kyv::proto {

class KyvpSession;

// Each gives an empty text for a null session.
std::wstring describe_user(const KyvpSession* session);
// "UTF8", "UTF16", "UTF32", "US-ASCII"; another code page: IvraIllegalArgumentException.
std::wstring describe_encoding(const KyvpSession* session);
// The cipher transformation; "None" for PLAIN, which has none.
std::wstring describe_cipher(const KyvpSession* session);
std::wstring describe_integrity(const KyvpSession* session, bool chunk_digests, bool file_digests);
std::wstring describe_compression(const KyvpSession* session);

}  // namespace kyv::proto
