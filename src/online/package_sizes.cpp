#include "online/package_sizes.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/size_text.h"
#include "install/run_outcome.h"
#include "online/download_cache_record.h"
#include "online/engine_state.h"
#include "online/http_exchange.h"
#include "online/server_endpoint.h"
#include "platform/codepage.h"
#include "platform/regular_file.h"

namespace zantor {

namespace {

using online_detail::CurlHandle;

// Past the end of any package: the server sends nothing of it.
constexpr uint64_t kPastAnyEnd = uint64_t{1} << 62;

// A complete package of an earlier run: a regular file that begins with the
// header magic and has the size its download record names (the hash is
// the download worker's to compare, before it uses the file).
std::optional<uint64_t> KeptPackageSize(const std::string& path) {
  UniqueFd fd = OpenRegularFile(path);
  struct stat st {};
  char head[2];
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_size < 2 ||
      ::pread(fd.get(), head, 2, 0) != 2 || head[0] != 'Q' || head[1] != 'K') {
    return std::nullopt;
  }
  const std::optional<DownloadRecord> record = ReadDownloadRecord(path);
  if (!record || record->size != static_cast<uint64_t>(st.st_size)) return std::nullopt;
  return record->size;
}

std::optional<uint64_t> AskServer(CurlHandle& connection, const EngineSettings& settings,
                                  const std::string& url, const std::string& packageFile,
                                  const std::atomic<bool>* cancel) {
  if (!connection) connection.reset(curl_easy_init());
  if (!connection) return std::nullopt;
  const std::string body = "2" + FromUtf8(packageFile, settings.codePage);
  online_detail::HttpRequest request;
  request.url = url;
  request.body = body;
  request.rangeFrom = kPastAnyEnd;
  request.caFile = settings.caFile;
  request.stallTime = settings.stallTime;
  request.connectTimeout = settings.connectTimeout;
  request.deadline = settings.exchangeDeadline;
  request.cancel = cancel;
  std::optional<uint64_t> size;
  bool readPage = false;
  uint64_t pageBytes = 0;
  request.onHeaders = [&](const online_detail::HttpReply& headers) {
    const std::optional<online_detail::ContentRange> range =
        online_detail::ParseContentRange(headers.contentRange);
    if (headers.status == 416) {
      if (range && range->unsatisfied && range->total) size = range->total;
      // Its short page is read, so the connection serves the next question.
      readPage = true;
      return true;
    }
    if (headers.status == 206 && range && range->total) size = range->total;
    if (headers.status == 200 && headers.hasLength) size = headers.contentLength;
    // A refusal's short page is read too, for the connection's sake; the
    // package itself is not.
    readPage = headers.status != 200 && headers.status != 206 && headers.hasLength &&
               headers.contentLength <= online_detail::kMaxHeaderBytes;
    return readPage;
  };
  request.onData = [&](const char*, size_t piece) {
    pageBytes += piece;
    return pageBytes <= online_detail::kMaxHeaderBytes;
  };
  online_detail::HttpReply reply;
  const CURLcode result = online_detail::PerformExchange(connection.get(), request, reply);
  if (result != CURLE_OK) connection.reset();
  if (readPage && result != CURLE_OK) return std::nullopt;
  // A package of nothing is no package: its size is not known.
  if (size && *size == 0) return std::nullopt;
  return size;
}

}  // namespace

std::vector<std::optional<uint64_t>> PackageSizes(const EngineSettings& settings,
                                                  const std::vector<TaskItem>& items,
                                                  const std::atomic<bool>* cancel) {
  online_detail::InitCurlOnce();
  std::vector<std::optional<uint64_t>> sizes(items.size());
  const std::string folder = settings.baseFolder + "DownLoad/";
  const std::string url =
      ServerUrl(settings.tls, settings.host, settings.port, settings.serverPath);
  CurlHandle connection;
  for (size_t i = 0; i < items.size(); ++i) {
    if (cancel != nullptr && cancel->load()) break;
    const TaskItem& item = items[i];
    const std::string file = item.packageFile.empty()
                                 ? PackageFileName(item.name, item.version, item.language)
                                 : item.packageFile;
    sizes[i] = KeptPackageSize(folder + file);
    if (!sizes[i]) sizes[i] = AskServer(connection, settings, url, file, cancel);
  }
  return sizes;
}

std::string TooSmallText(const std::string& form, uint64_t neededBytes,
                         std::optional<uint64_t> freeBytes) {
  if (!freeBytes || *freeBytes >= neededBytes) return {};
  return FormatText(form, {SizeText(neededBytes), SizeText(*freeBytes)});
}

}  // namespace zantor
