// A readable listing of a container with every part's CRC checked, for the bench and the lab.
#include <cstdio>

#include "bi2-tools/bi2_tools.h"

namespace {

// Pairs each description-mask bit with the text printed when that bit is set. The loop in bi2_dump
// reads exactly five rows by index, so this table's length and that count must change together.
constexpr struct {
  uint16_t bit;
  const char *text;
} DESC_TEXTS[] = {
    {BI2_DESC_UPDATE_TO_NEWER, "Update-to-newer "},
    {BI2_DESC_CRITICAL_UPDATE, "Critical-update "},
    {BI2_DESC_UPLOAD_NOT_REQ, "Upload-not-req "},
    {BI2_DESC_PRE_COMPLETE_WAIT_5S, "Pre-complete-wait-5s "},
    {BI2_DESC_PRE_COMPLETE_WAIT_ZELVO, "Pre-complete-wait-for-Zelvo "},
};

// Prints the header of an already opened container. The vendor and language strings end within
// their arrays because bi2_open_read writes terminators into their last bytes before any caller
// sees the record.
void print_header(const BI2_FILE_TYPE *f) {
  const BI2_HEADER_TYPE &h = f->tHeader;
  printf(" ---- \n");
  printf("BI2 Header content:\n");
  printf("  Vendor               '%s'\n", h.acVendor);
  printf("  Header Length        %d\n", h.wHeaderLength.get());
  printf("  Header CRC           0x%X\n", h.dwHeaderCrc.get());
  printf("  File Format Version  %X\n", h.dwFormatVersion.get());
  printf("  Device Type          0x%X\n", h.dwDeviceType.get());
  printf("  Add option           0x%X\n", h.bOptions);
  printf("  bf version           0x%X\n", h.dwBfVersion.get());
  // The five awCreated values are printed as three date fields, the hour and a zero-padded minute,
  // e.g. 5, 3, 2021, 9, 7 becomes "5/03/2021, 9:07".
  printf("  Language             '%s'  Created              %d/%.2d/%d, %d:%.2d\n", h.acLanguage,
         h.awCreated[0].get(), h.awCreated[1].get(), h.awCreated[2].get(), h.awCreated[3].get(),
         h.awCreated[4].get());
  printf("  Parts Count          %d\n", static_cast<int>(h.dwPartsCount.get()));
  printf(" ---- \n");
  if (h.dwCommentLength.get() != 0) printf("  Comment:             '%s'\n", f->acComment);
}

}  // namespace

// Lists every part and checks its data CRC. The result is the number of parts whose low 16 CRC
// bits don't match, or -1 if the file can't be opened or a part's data can't be read in full
// blocks.
int bi2_dump(const char *path) {
  BI2_FILE_TYPE *f = bi2_open_read(path);
  if (f == nullptr) return -1;
  print_header(f);
  const uint32_t n = f->tHeader.dwPartsCount.get();
  int bad = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const BI2_PART_ENTRY_TYPE *e = bi2_entry(f, i);
    printf("Extract part %2d/%2d\n", static_cast<int>(i + 1), static_cast<int>(n));
    printf(" ID %2d[%s], Signals 0x%.2X/0x%.2X, Length %d Bytes, CRC 0x%.4X\n", e->bId, bi2_part_name(e->bId),
           e->bSignals1, e->bSignals2, static_cast<int>(e->dwLength.get()), e->dwCrc.get() & 0xFFFF);
    printf(" '%s'\n", e->acIdString);
    const uint16_t mask = e->wDescMask.get();
    const char *t[5];
    // An unset bit gives an empty string, so the printf below always gets five arguments and only
    // the set bits show, e.g. mask 0x05 prints "0x0005, Update-to-newer Upload-not-req ".
    for (int k = 0; k < 5; ++k) t[k] = (mask & DESC_TEXTS[k].bit) ? DESC_TEXTS[k].text : "";
    printf(" Description masks: 0x%.4X%s%s%s%s%s%s\n", mask, mask ? ", " : "", t[0], t[1], t[2], t[3], t[4]);
    uint16_t crc = 0;
    int r = 0;
    // A read failure ends the whole listing with -1, and the count of bad CRCs found so far is
    // dropped.
    if (bi2_part_data_crc(f, e, &crc, &r) != 0) {
      printf("ERROR: can't read part '%s'[%d], %d\n", bi2_part_name(e->bId), e->bId, r);
      bi2_close(&f);
      return -1;
    }
    // Only the low 16 bits of dwCrc hold the CRC, so the upper half is masked off before the
    // comparison.
    const bool ok = crc == (e->dwCrc.get() & 0xFFFF);
    printf(" %d Bytes.%s\n", static_cast<int>(e->dwDataSize.get()), ok ? "" : " [ BAD CRC!!! ]");
    if (!ok) {
      printf("CRC comparing %X %X/%X \n", crc, e->dwCrc.get() & 0xFFFF, e->dwCrc.get());
      ++bad;
    }
  }
  bi2_close(&f);
  return bad;
}
