// waveform: the soundtrack's waveform for riv-live's display, worked out by a thread of its own
// so that the frame never decodes: for a span of time cut into pixel columns, the lowest and the
// highest sample (of either channel) of each column.
//
// USE
//   waveform *wave = start_waveform();                 // null: no thread could be started
//   waveform_track(*wave, open_soundtrack(path));     // the worker owns the track from here
//   each frame:  const wave_envelope &e = waveform_envelope(*wave, view_start, view_length, width);
//                draw e (it says which span it is of)
//   stop_waveform(wave);                               // joins the thread, closes the track
//
// RULES
//   Column i of a request for `columns` columns from `start` over `length` seconds holds the
//   frames from floor(t_i x rate) up to floor(t_(i+1) x rate), where t_i = start + i x length /
//   columns, and at least one frame; a column before the music's start or past its end holds
//   none (its low above its high). waveform_envelope() asks for the span it is given and gives
//   at once the latest envelope finished, which is of an earlier request, or empty, until the
//   worker has finished this one: the caller places it by its own start and length. A newer
//   request, or a new track, makes the worker drop the one it is working on.
//   Columns of summary_columns_from frames or more (a long span zoomed out) come from a
//   summary of the track instead, the lowest and highest sample of each block of
//   summary_block_frames frames from its start, read once as such requests need it: each
//   column then holds the blocks its frames touch, up to a block more than its own frames at
//   either end. The summary is read on in steps and the envelope handed over after each, so a
//   long span fills in from its start while it is read; a span it already covers is at once.
//
// FAILURE, THREADS AND OWNERSHIP
//   A track that cannot be read to the end of a span leaves the rest of it empty. The summary
//   costs 4 bytes a block (some 1.4 MB for two hours at 48 kHz). The functions are called from
//   one thread (the frame's); they hold the worker's lock only to hand over a request or a
//   finished envelope, never while it decodes.
#ifndef RIV_TOOLS_LIVE_WAVEFORM_H
#define RIV_TOOLS_LIVE_WAVEFORM_H

#include <cstdint>

#include "hud.h"

struct soundtrack;
struct waveform;

constexpr int64_t summary_block_frames = 1024;
constexpr int64_t summary_columns_from = 16 * summary_block_frames;

waveform *start_waveform();
void waveform_track(waveform &wave, soundtrack *track);
const wave_envelope &waveform_envelope(waveform &wave, double start, double length, int columns);
void stop_waveform(waveform *wave);

#endif  // RIV_TOOLS_LIVE_WAVEFORM_H
