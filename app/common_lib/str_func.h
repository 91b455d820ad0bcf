// Text helpers: character sets, allowed characters, searching a text file, encoding bytes for a
// command-line argument, and the short numeric code of a carrier line id.
#pragma once

#include <cstddef>
#include <cstdint>

// A newly allocated, zero-terminated text converted with iconv from one character set to another
// (the caller frees it), or NULL when the conversion cannot be opened. A conversion error is logged
// and ends the conversion; what was converted so far is returned.
char *convert_character_encoding(const char *pcFromCharset, const char *pcToCharset, const char *pcText,
                                 uint32_t dwLength);

// Overwrites in place every character of the text that is not in pcAllowed with cReplacement; with
// boKeepNewlines a newline stays.
void replace_not_allowed_characters(char *pcText, const char *pcAllowed, char cReplacement, bool boKeepNewlines);

// 1 when a line of the file contains the pattern, 0 otherwise or when the file cannot be opened.
// The path is used as given (pass root_path() of a device path).
// Lines are read in chunks of at most 199 characters, so a pattern across such a chunk boundary is
// not found.
int string_in_text_file(const char *pcPath, const char *pcPattern);

// Encodes bytes so that they survive as ONE command-line argument of a program started with exec
// (an argument vector): printable characters stay (with '*' and '#' doubled), other bytes become
// "*XX", or "#NNXX..." for a run of four or more. The result is newly allocated and
// zero-terminated; the caller frees it.
//
// It does NOT make text safe for a shell: blanks, quotes, ';', '$' and '`' pass unchanged. Never
// put its result into a command string for system(), popen() or "sh -c"; pass it as a separate
// exec argument only.
char *shell_encode_sequence(const uint8_t *pbData, uint32_t dwLength);

// Reverses shell_encode_sequence: a newly allocated buffer (zero-terminated for convenience, the
// caller frees it) and its length in *pdwLength; NULL, logged, for a text that is not a valid
// encoding.
uint8_t *shell_decode_sequence(const char *pcText, uint32_t *pdwLength);

// Fills a fixed text field of a record or message with at most size characters of text (NULL as
// empty) and zero in the rest of the field: a text of size characters or more fills the field
// without a terminator, as the name fields of the records hold it (strncpy's layout).
void put_text_field(char *pcField, std::size_t size, const char *pcText);

// The line-id code "11 xx xx xx" (11 characters and a terminating zero: KVNR_HASH_SIZE bytes).
inline constexpr std::size_t KVNR_HASH_SIZE = 12;
void kvnr_hash_line_id(const char *pcLineId, char *pcOut);
