// Stage one: the loader upload to the kerdos side as kerdos messages, the loader's device record,
// and the hand-over to stage two.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "common_lib/command_log.h"
#include "dbg-tools/dbg_print.h"
#include "update/fu_loader_link.h"
#include "update/update.h"

namespace {

// Six bytes of wire header: the u16 id and u16 length (2 + 2), then the class byte and the
// instance byte (1 + 1).
constexpr unsigned KERDOS_WIRE_HEADER = 6;
constexpr uint8_t KERDOS_WIRE_CLASS = 3;
// Body size of each block message. It is also the chunk size passed to bi2_read_part, whose buffer
// is the block message's own body.
constexpr uint16_t UPLOAD_BLOCK = 256;
constexpr uint32_t EXTRACT_CHUNK = 4096;

// Read callback for the loader upload. The container has already put the chunk into tr->ptMsg's
// body, so chunk is not touched here and only the message is sent. The return is -1 on a failed
// send and 0 otherwise.
int update_next_block_upload(BI2_FILE_TYPE *file, uint8_t *chunk, uint32_t length) {
  auto *tr = static_cast<UPDATE_TRANSFER_TYPE *>(file->pvUser);
  UPDATE_CTX_TYPE *ctx = tr->ptCtx;
  if (kerdos_snd_msg_nofree(ctx, tr->ptMsg) <= 0) {
    // A lost block leaves a broken loader image: the upload stops here and counts as failed.
    ctx->dwWarnings++;
    return -1;
  }
  update_count_chunk(tr, length);
  update_show_progress(ctx);
  return 0;
}

// Read callback for stage two. It appends each chunk to tr->iFd and counts any byte shortfall as a
// warning and a -1 result.
int update_next_block_update(BI2_FILE_TYPE *file, uint8_t *chunk, uint32_t length) {
  auto *tr = static_cast<UPDATE_TRANSFER_TYPE *>(file->pvUser);
  UPDATE_CTX_TYPE *ctx = tr->ptCtx;
  update_check_signal();
  size_t done = 0;
  // Partial writes are retried from where they stopped, and EINTR retries the same write. A zero
  // or error return leaves done short of length.
  while (done < length) {
    const ssize_t w = write(tr->iFd, chunk + done, length - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  if (done != length) {
    ctx->dwWarnings++;
    DBG_ASSERT_REPORT();
    return -1;
  }
  update_count_chunk(tr, length);
  update_show_progress(ctx);
  return 0;
}

// Uploads the loader part; true when every block went out.
bool upload_loader(UPDATE_CTX_TYPE *ctx, const BI2_PART_ENTRY_TYPE *loader) {
  LX_MSG_TYPE *block = create_msg(MSG_FU_PART_BLOCK, UPLOAD_BLOCK);
  LX_MSG_TYPE *header = create_msg(MSG_FU_PART_HEADER, BI2_ENTRY_PASSED_ON);
  // If either allocation fails, nothing has been sent yet, so the kerdos side is left untouched.
  if (block == nullptr || header == nullptr) {
    release_msg(&block);
    release_msg(&header);
    return false;
  }
  // tr lives in this stack frame. The callback reaches it through the container's pvUser, so that
  // pointer is cleared before returning.
  UPDATE_TRANSFER_TYPE tr;
  update_begin_transfer(ctx, &tr, loader);
  tr.ptMsg = block;
  dbg_print(DBG_CRIT, "Upload '\33[0;32m%s\33[0m', %d Bytes ...\n", bi2_part_name(BI2_PART_FU_LOADER),
            static_cast<int>(ctx->dwTotal));

  // The header carries the first BI2_ENTRY_PASSED_ON bytes of the part entry as its body.
  memcpy(header->abBody, loader, BI2_ENTRY_PASSED_ON);
  int result = -1;
  update_writing("fu-loader");
  // The header must arrive before any block. If it cannot be sent, no block is read and result
  // stays -1.
  if (kerdos_snd_msg_nofree(ctx, header) > 0) {
    update_show_progress(ctx);
    result = bi2_read_part(ctx->ptBi2, BI2_PART_FU_LOADER, update_next_block_upload, block->abBody, UPLOAD_BLOCK);
  } else {
    ctx->dwWarnings++;
  }
  update_writing(nullptr);
  update_complete_line("fu-loader", loader->dwDataSize.get(), result, tr);
  update_show_progress(ctx);
  // Status 0 tells the kerdos side to start the loader: only a complete image earns it.
  if (result == 0) update_send_status(ctx, FU_STATUS_UPLOADED);
  ctx->ptBi2->pvUser = nullptr;
  release_msg(&block);
  release_msg(&header);
  return result == 0;
}

bool store_device_version_info(UPDATE_CTX_TYPE *ctx) {
  const std::string path = root_path(UPDATE_DEVICE_VERSION_INFO_FILE);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    DBG_ASSERT_REPORT();
    ctx->dwWarnings++;
    return false;
  }
  const ssize_t w = write(fd, &ctx->tDevInfo, sizeof ctx->tDevInfo);
  if (w != static_cast<ssize_t>(sizeof ctx->tDevInfo)) {
    dbg_print(DBG_CRIT, "Write the DEVICE_VERSION_INFO_TYPE failed = %d <%s>\n", static_cast<int>(w), strerror(errno));
    ctx->dwWarnings++;
    close(fd);
    return false;
  }
  close(fd);
  return true;
}

}  // namespace

// Returns update_dev_write's byte count, and callers treat a value above zero as sent. With a
// 256-byte body, 6 + 256 = 262 bytes are written.
ssize_t kerdos_snd_msg_nofree(UPDATE_CTX_TYPE *ctx, LX_MSG_TYPE *msg) {
  // The wire form: u16 id and u16 length (11 + body, counting the internal header) little-endian,
  // class 3, the instance byte, the body. Built beside the message, which stays reusable.
  uint8_t wire[KERDOS_WIRE_HEADER + LX_MSG_MAX_BODY];
  const uint16_t body = msg_body_length(msg);
  put_le16(wire, msg_type(msg));
  put_le16(wire + 2, static_cast<uint16_t>(LX_MSG_MIN_LENGTH + body));
  wire[4] = KERDOS_WIRE_CLASS;
  wire[5] = msg->tCtrl.bInstId;
  memcpy(wire + KERDOS_WIRE_HEADER, msg->abBody, body);
  const ssize_t w = update_dev_write(ctx, wire, KERDOS_WIRE_HEADER + body);
  // A short write is only reported here. Deciding whether to stop is left to the caller.
  if (w != static_cast<ssize_t>(KERDOS_WIRE_HEADER + body)) DBG_ASSERT_REPORT();
  return w;
}

// Three-byte body: the status, then the low 16 bits of the warning count, big-endian. Unlike the
// wire header, this is not little-endian. For example, 0x10002 warnings is sent as 00 02.
void update_send_status(UPDATE_CTX_TYPE *ctx, uint8_t status) {
  LX_MSG_TYPE *m = create_msg(MSG_FU_STATUS, 3);
  if (m == nullptr) return;
  m->abBody[0] = status;
  put_be16(m->abBody + 1, static_cast<uint16_t>(ctx->dwWarnings & 0xFFFF));
  kerdos_snd_msg_nofree(ctx, m);
  release_msg(&m);
}

void main_kerdos_mode(UPDATE_CTX_TYPE *ctx) {
  ctx->dwMode = UPDATE_MODE_KERDOS;
  const BI2_PART_ENTRY_TYPE *loader = bi2_find_part(ctx->ptBi2, BI2_PART_FU_LOADER);
  const BI2_PART_ENTRY_TYPE *stage_two = bi2_find_part(ctx->ptBi2, BI2_PART_FU_UPDATE);
  // Both parts are required before anything is sent. A container missing either one changes
  // nothing on the kerdos side.
  if (loader == nullptr || stage_two == nullptr) {
    DBG_ASSERT_REPORT();
    ctx->dwWarnings++;
    DBG_ASSERT_REPORT();
    return;
  }
  // From the first block on the kerdos side has been asked to change: whatever ends stage one
  // without starting stage two is a failed run.
  ctx->boRunFailed = 1;
  if (!upload_loader(ctx, loader)) return;
  // The device record the loader reports is what stage two compares its loader version against,
  // once it has been stored below.
  if (fu_wait_device_version_info(ctx) != 0) {
    ctx->dwWarnings++;
    return;
  }
  ctx->dwMode = UPDATE_MODE_LOADER;
  dbg_print(DBG_CRIT, "Launch the 'fu update' from bi5 file ...\n");
  if (!store_device_version_info(ctx)) return;
  update_launch_fu_update(ctx);
}

// Extracts the stage-two part to a new executable file, closes the device and the container, then
// replaces this process with it. It returns only on failure.
void update_launch_fu_update(UPDATE_CTX_TYPE *ctx) {
  const std::string path = root_path(UPDATE_STAGE_TWO_FILE);
  // O_EXCL makes any existing file an error rather than letting it be overwritten. This is why a
  // failed run removes its own file.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) {
    const int e = errno;
    dbg_print(DBG_CRIT, "Any problems with the file <%s>\n", UPDATE_STAGE_TWO_FILE);
    dbg_print(DBG_CRIT, "%s: %s (a left-over from an earlier attempt must be removed first)\n", path.c_str(), strerror(e));
    ctx->dwWarnings++;
    return;
  }
  const BI2_PART_ENTRY_TYPE *part = bi2_find_part(ctx->ptBi2, BI2_PART_FU_UPDATE);
  UPDATE_TRANSFER_TYPE tr;
  update_begin_transfer(ctx, &tr, part);
  tr.iFd = fd;
  dbg_print(DBG_CRIT, "Prepare \33[0;32m'%s'\33[0m, %d Bytes ...\n", bi2_part_name(BI2_PART_FU_UPDATE),
            static_cast<int>(ctx->dwTotal));
  uint8_t chunk[EXTRACT_CHUNK];
  // The part is copied in 4096-byte chunks through update_next_block_update.
  const int result = bi2_read_part(ctx->ptBi2, BI2_PART_FU_UPDATE, update_next_block_update, chunk, sizeof chunk);
  update_complete_line("update", part->dwDataSize.get(), result, tr);
  ctx->ptBi2->pvUser = nullptr;
  close(fd);
  if (result != 0) {
    // Our own half-written file would block every later attempt.
    unlink(path.c_str());
    return;
  }
  // Closed before execv, because a successful execv never comes back here to close them.
  dpram_close(&ctx->iDev);
  bi2_close(&ctx->ptBi2);
  // Created as 0700 while it is being written, then made read-only and executable once it is
  // complete.
  chmod(path.c_str(), 0555);
  // Stage two gets the BI5 file, the device id, the software version and the force argument.
  const char *argv[] = {UPDATE_STAGE_TWO_FILE, ctx->pcBi5File, ctx->pcDeviceId, ctx->pcSwVersion, UPDATE_FORCE_ARG,
                        nullptr};
  command_log_argv(argv);
  // execv discards unflushed stdio buffers, so pending output is written out first.
  fflush(nullptr);
  execv(path.c_str(), const_cast<char *const *>(argv));
  // Reached only when execv fails.
  dbg_print(DBG_CRIT, "Can't start the fu_update from BI5 file: <%s>\n", strerror(errno));
  ctx->dwWarnings++;
  unlink(path.c_str());
}
