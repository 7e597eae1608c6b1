#include "mime/ReplyComposer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>

#include "mime/Base64Codec.h"
#include "mime/MimeMessage.h"
#include "mime/QuotedPrintable.h"
#include "platform/AsciiText.h"

namespace envoy {
namespace {

constexpr char kDayNames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends `value` with CR and LF written as blanks, so that nothing copied into a header line
// can end it and start another.
void AppendHeaderValue(std::string_view value, std::string* out) {
  for (char c : value) out->push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void AppendHeader(const char* name, std::string_view value, std::string* out) {
  out->append(name);
  AppendHeaderValue(value, out);
  out->append("\r\n");
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void AppendLittleEndian(uint32_t value, unsigned char out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

size_t AppendFoldedHeaderLine(std::string_view line, std::string* out) {
  size_t cuts = 0;
  size_t start = 0;       // where the physical line being written begins in `line`
  size_t lead = 0;        // 1 when that physical line begins with a blank a cut put in
  while (line.size() - start + lead > kMaxHeaderLineLength) {
    const size_t room = kMaxHeaderLineLength - lead;
    // The last blank within reach that follows a non-blank: folding there keeps the line from
    // being white space only, and the blank starts the continuation line.
    size_t fold = 0;
    for (size_t i = start + 1; i <= start + room; ++i) {
      if (IsBlank(line[i]) && !IsBlank(line[i - 1])) fold = i;
    }
    if (fold != 0) {
      out->append(line.substr(start, fold - start));
      out->append("\r\n");
      start = fold;
      lead = 0;
    } else if (line.substr(start, room).find_first_not_of(" \t") == std::string_view::npos) {
      // A run of blanks longer than a line: a line of blanks only is not allowed, so the
      // stretch is left out.
      start += room;
      ++cuts;
    } else {
      out->append(line.substr(start, room));
      out->append("\r\n ");
      start += room;
      lead = 1;
      ++cuts;
    }
  }
  out->append(line.substr(start));
  return cuts;
}

const char* ReplyTransferEncodingName(std::string_view request_transfer_encoding) {
  return request_transfer_encoding == kEncodingBase64 ? kEncodingBase64 : kEncodingQuotedPrintable;
}

void EncodeReplyBody(std::string_view request_transfer_encoding, std::string_view text,
                     std::string* body) {
  if (request_transfer_encoding == kEncodingBase64) {
    EncodeBase64Body(text, body);
  } else {
    EncodeQuotedPrintable(text, body);
  }
}

void MakeErrorBody(std::string_view error_text, std::string* body, std::string* replyContentType,
                   std::string* replyCharset) {
  body->assign(kErrorReplyIntroduction);
  body->append(error_text);
  replyContentType->assign(kErrorReplyContentType);
  replyCharset->assign(kErrorReplyCharset);
}

std::string ReplyComposer::FormatDate() const {
  std::tm local{};
  long offset = 0;
  clock_->LocalTime(clock_->Now(), &local, &offset);
  // Hours times 100 plus minutes, the minutes taking the sign of the offset.
  const long zone = offset / 3600 * 100 + offset % 3600 / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d  %c%04ld",
                kDayNames[(local.tm_wday % 7 + 7) % 7], local.tm_mday,
                kMonthNames[(local.tm_mon % 12 + 12) % 12], local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec, zone < 0 ? '-' : '+', zone < 0 ? -zone : zone);
  return text;
}

std::string ReplyComposer::MakeMessageId(const ReplyContext& context,
                                         uint32_t* messageCounter) const {
  unsigned char time_octets[4];
  AppendLittleEndian(static_cast<uint32_t>(clock_->Now()), time_octets);
  ++*messageCounter;
  unsigned char counter_octets[4];
  AppendLittleEndian(*messageCounter, counter_octets);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // MD5 is always available in OpenSSL's default provider; should it ever fail, the digest is
  // left as zeros and the counter still tells replies apart.
  std::fill(std::begin(digest), std::end(digest), 0);
  if (md != nullptr && EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) == 1) {
    EVP_DigestUpdate(md.get(), time_octets, sizeof time_octets);
    EVP_DigestUpdate(md.get(), context.MailboxName.data(), context.MailboxName.size());
    EVP_DigestUpdate(md.get(), context.PopServerHost.data(), context.PopServerHost.size());
    EVP_DigestUpdate(md.get(), counter_octets, sizeof counter_octets);
    EVP_DigestFinal_ex(md.get(), digest, &digest_length);
  }
  std::string id;
  id.reserve(33 + context.SmtpClientHostName.size());
  for (int i = 0; i < 16; ++i) {
    id.push_back(kUpperHexDigits[digest[i] >> 4]);
    id.push_back(kUpperHexDigits[digest[i] & 0x0F]);
  }
  id.push_back('@');
  id.append(context.SmtpClientHostName);
  return id;
}

std::string ReplyComposer::ComposeMessage(const ReplyContext& context,
                                          std::string_view encoded_body, uint32_t* messageCounter,
                                          size_t* header_cuts) const {
  const std::string date = FormatDate();
  const std::string id = MakeMessageId(context, messageCounter);
  std::string header;
  header.reserve(512);
  std::string& message = header;
  message.append("To: <");
  AppendHeaderValue(context.replyAddress, &message);
  message.append(">\r\nFrom: <");
  AppendHeaderValue(context.SmtpClientAddress, &message);
  message.append(">\r\n");
  AppendHeader("Date: ", date, &message);
  message.append("Message-Id: <");
  AppendHeaderValue(id, &message);
  message.append(">\r\nIn-Reply-To: <");
  AppendHeaderValue(context.requestMessageId, &message);
  message.append(">\r\nMIME-Version: 1.0\r\nContent-Type: ");
  AppendHeaderValue(context.replyContentType, &message);
  message.append("; charset=");
  AppendHeaderValue(context.replyCharset, &message);
  message.append("\r\n");
  AppendHeader("Content-Transfer-Encoding: ", ReplyTransferEncodingName(context.transferEncoding),
               &message);
  AppendHeader("Subject: ", context.requestSubject, &message);
  message.append(kReplyAutoSubmittedLine);
  message.append("\r\n");

  // Every line of the header block within the limit, as RFC 5322 requires.
  std::string composed;
  composed.reserve(header.size() + 2 + encoded_body.size());
  size_t cuts = 0;
  for (size_t begin = 0; begin < header.size();) {
    size_t end = header.find("\r\n", begin);
    std::string_view line(header.data() + begin, end - begin);
    if (line.size() <= kMaxHeaderLineLength) {
      composed.append(line);
    } else {
      cuts += AppendFoldedHeaderLine(line, &composed);
    }
    composed.append("\r\n");
    begin = end + 2;
  }
  if (header_cuts != nullptr) *header_cuts = cuts;
  composed.append("\r\n");
  composed.append(encoded_body);
  return composed;
}

bool ReplyComposer::ComposeAndSend(const ReplyContext& context, const std::string& encoded_body,
                                   uint32_t* messageCounter) {
  const std::string message = ComposeMessage(context, encoded_body, messageCounter);
  return sender_->SendMail(context.SmtpServerHost, context.SmtpServerPort,
                           context.SmtpClientAddress, context.replyAddress,
                           context.SmtpClientHostName, message);
}

}  // namespace envoy
