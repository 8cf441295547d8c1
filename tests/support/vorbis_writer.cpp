/*
 * Encodes 16-bit mono frames into a complete Ogg Vorbis stream in memory. The three header packets
 * go out first on pages of their own; then the samples pass in chunks through analysis, bitrate
 * management and page assembly until a page carries the end-of-stream mark. A failed encoder setup
 * gives an empty vector.
 */
#include "tests/support/vorbis_writer.h"

#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cstring>

namespace testing_support {

namespace {

void append(std::vector<uint8_t>& out, const ogg_page& page) {
  out.insert(out.end(), page.header, page.header + page.header_len);
  out.insert(out.end(), page.body, page.body + page.body_len);
}

}  // namespace

std::vector<uint8_t> vorbis_encode(const std::vector<int16_t>& frames, int rate, float quality) {
  std::vector<uint8_t> out;
  vorbis_info vi;
  vorbis_info_init(&vi);
  if (vorbis_encode_init_vbr(&vi, 1, rate, quality) != 0) {
    vorbis_info_clear(&vi);
    return out;
  }
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_dsp_state vd;
  vorbis_block vb;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  ogg_stream_init(&os, 1);
  ogg_packet header, comments, codebooks;
  vorbis_analysis_headerout(&vd, &vc, &header, &comments, &codebooks);
  ogg_stream_packetin(&os, &header);
  ogg_stream_packetin(&os, &comments);
  ogg_stream_packetin(&os, &codebooks);
  ogg_page page;
  while (ogg_stream_flush(&os, &page) != 0) append(out, page);

  size_t at = 0;
  bool eos = false;
  while (!eos) {
    // Once the input is used up n is 0, which starts the ending: 2500 frames give chunks of 1024,
    // 1024, 452 and then 0.
    const size_t n = std::min<size_t>(1024, frames.size() - at);
    if (n == 0) {
      // Writing 0 samples tells the library that the input is over, so that it can finish its last
      // blocks and mark the end of the stream.
      vorbis_analysis_wrote(&vd, 0);
    } else {
      float** buffer = vorbis_analysis_buffer(&vd, static_cast<int>(n));
      for (size_t i = 0; i < n; i++) buffer[0][i] = frames[at + i] / 32768.0f;
      vorbis_analysis_wrote(&vd, static_cast<int>(n));
      at += n;
    }
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      ogg_packet op;
      while (vorbis_bitrate_flushpacket(&vd, &op) != 0) {
        ogg_stream_packetin(&os, &op);
        while (ogg_stream_pageout(&os, &page) != 0) {
          append(out, page);
          if (ogg_page_eos(&page)) eos = true;
        }
      }
    }
    // Ends the loop even if no page carried the mark, after writing out what the stream still
    // holds.
    if (n == 0 && !eos) {
      while (ogg_stream_flush(&os, &page) != 0) append(out, page);
      eos = true;
    }
  }
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return out;
}

}  // namespace testing_support
