// The layer's MIDI: the reader of standard MIDI files (timing, track merging, damaged files), and MCI's sequencer
// device rendered through the mixer's manual render, compared with FluidSynth driven directly with the same sound
// font and the same events at the same samples.
#include <fluidsynth.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "MidiFixtures.h"
#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Audio/KAudioTest.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Midi/KMci.h"
#include "Platform/Midi/KMidiFile.h"
#include "Platform/Midi/KMidiSynth.h"
#include "Platform/Midi/KMidiTest.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowTest.h"

namespace {

using midifix::Bytes;
using midifix::Track;

// One reader case: the file bytes, the events KReadMidiFile must produce in order with their
// sample positions at 44100 Hz, and the expected EndSample.
struct ReadCase {
  const char* name;
  Bytes file;
  std::vector<KMidiEvent> events;
  std::uint64_t end;
};

// The count is checked with ASSERT first so the loop never indexes past either list; each field is
// then compared with EXPECT under the event's index, so one wrong event does not hide the others.
void ExpectEvents(const std::vector<KMidiEvent>& expected, const KMidiSequence& got) {
  ASSERT_EQ(expected.size(), got.Events.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(expected[i].Sample, got.Events[i].Sample);
    EXPECT_EQ(expected[i].Status, got.Events[i].Status);
    EXPECT_EQ(expected[i].Data1, got.Events[i].Data1);
    EXPECT_EQ(expected[i].Data2, got.Events[i].Data2);
  }
}

TEST(MidiFileTest, ReadsTimingOfTempoMapsDivisionsAndTracks) {
  using midifix::TicksToSamples;
  std::vector<ReadCase> cases;
  // 480 ticks at 500000 us a quarter are 480 * 500000 * 44100 / (1000000 * 480) = 22050 samples,
  // so the notes fall at 0, 22050, 44100 and 66150 and the end at tick 1920 is 88200; at sample 0
  // the program change stays before the note, in file order.
  cases.push_back({"format 0, quarter-note division", midifix::TwoNoteTune(),
                   {{0, 0xC0, 0, 0}, {0, 0x90, 60, 100}, {22050, 0x80, 60, 64}, {44100, 0x90, 67, 100},
                    {66150, 0x80, 67, 64}},
                   88200});
  {
    // Format 1: the tempo map in track 0 halves the quarter at tick 480; the notes of track 1 follow it.
    Track conductor;
    // Ticks 0 to 480 run at 500000 (22050 samples) and ticks 480 to 960 at 250000 (11025 samples),
    // so both the note off at tick 960 and the end lie at 33075.
    conductor.Tempo(0, 500000).Tempo(480, 250000).End(480);
    Track notes;
    // Channel 1, so the expected statuses are 0x91 and 0x81.
    notes.NoteOn(0, 1, 60, 90).NoteOff(960, 1, 60).End(0);
    cases.push_back({"format 1, tempo change in another track", midifix::File(1, 480, {conductor, notes}),
                     {{0, 0x91, 60, 90}, {22050 + 11025, 0x81, 60, 64}},
                     33075});
  }
  {
    // 25 frames a second of 40 ticks: 1000 ticks a second, whatever the tempo says.
    Track t;
    // The high byte -25 with 40 ticks a frame gives 1000 ticks a second: tick 500 is half a second
    // (22050) and the end at tick 1000 one second (44100); the 1000000 tempo would give other
    // samples if it were used.
    t.Tempo(0, 1000000).NoteOn(500, 0, 64, 80).End(500);
    cases.push_back({"SMPTE division", midifix::File(0, static_cast<std::uint16_t>((0x100 - 25) << 8 | 40), {t}),
                     {{22050, 0x90, 64, 80}},
                     44100});
  }
  {
    // 29.97 frames a second (30000/1001) of 10 ticks: tick 2997 is 9.99999... s, rounded down.
    Track t;
    // 10 ticks a frame at 30000/1001 frames a second put tick 2997 at 2997 * 1001 / 300000 s;
    // times 44100 that is 440999.56, floored to 440999, and End(0) puts the end on the same
    // sample.
    t.NoteOn(2997, 0, 64, 80).End(0);
    cases.push_back({"SMPTE 29.97", midifix::File(0, static_cast<std::uint16_t>((0x100 - 29) << 8 | 10), {t}),
                     {{2997ull * 44100 * 1001 / 300000, 0x90, 64, 80}},
                     2997ull * 44100 * 1001 / 300000});
  }
  {
    // Running status, a pitch bend, system exclusive and unknown meta events (skipped), and an unknown chunk.
    Track t;
    // Event(1, {62, 101}) has no status byte, so it reuses 0x92 as a second note on; the sysex at
    // tick 2 and the text meta at tick 3 yield no events, and {0x7F, 0x7F} at tick 5 reuses the
    // pitch bend's 0xE2.
    t.NoteOn(0, 2, 60, 100).Event(1, {62, 101}).Event(1, {0xF0, 0x03, 0x7E, 0x7F, 0xF7})
        .Event(1, {0xFF, 0x01, 0x02, 'h', 'i'}).Event(1, {0xE2, 0x00, 0x40}).Event(1, {0x7F, 0x7F}).End(1);
    Bytes f = midifix::File(0, 96, {t});
    // The first 14 bytes are the MThd chunk (4 name, 4 length, 6 data); the 2-byte 'Xxxx' chunk
    // goes between it and the MTrk chunk, so the reader must skip it by its length.
    Bytes withChunk(f.begin(), f.begin() + 14);
    withChunk.insert(withChunk.end(), {'X', 'x', 'x', 'x', 0, 0, 0, 2, 9, 9});
    withChunk.insert(withChunk.end(), f.begin() + 14, f.end());
    // There is no tempo event in this track, so the expected samples use 500000 us a quarter as
    // the reader's assumed tempo; at(1) = 500000 * 44100 / 96000000 = 229.69, floored to 229.
    auto at = [](std::uint64_t tick) { return TicksToSamples(tick, 96, 500000); };
    cases.push_back({"running status, sysex, meta, unknown chunk", withChunk,
                     {{0, 0x92, 60, 100}, {at(1), 0x92, 62, 101}, {at(4), 0xE2, 0x00, 0x40},
                      {at(5), 0xE2, 0x7F, 0x7F}},
                     at(6)});
  }
  {
    // Rounding down from the last tempo change, not step by step: tick 3 is 689.06 samples, not 3 x 229.
    Track t;
    // Notes at ticks 1 and 3: tick 1 is 229.69 samples, floored to 229, and tick 3 is 689.06,
    // floored to 689, where adding a floored 229 per tick would give 687.
    t.NoteOn(1, 0, 60, 1).NoteOn(2, 0, 61, 1).End(0);
    cases.push_back({"exact rounding", midifix::File(0, 96, {t}), {{229, 0x90, 60, 1}, {689, 0x90, 61, 1}}, 689});
  }
  // Every case must read with no error text, give exactly the listed events and end, and mark no
  // track damaged.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    KMidiSequence s;
    std::string error;
    ASSERT_TRUE(KReadMidiFile(c.file.data(), c.file.size(), &s, &error)) << error;
    ExpectEvents(c.events, s);
    EXPECT_EQ(c.end, s.EndSample);
    EXPECT_EQ(0, s.DamagedTracks);
  }
}

TEST(MidiFileTest, RefusesBadFilesAndEndsDamagedTracks) {
  // Builds a bare MThd chunk with any length field; format and track count fill only the low byte
  // of their 16-bit fields, which is enough for the small values used here.
  auto header = [](std::uint32_t length, int format, int tracks, std::uint16_t division) {
    Bytes out = {'M', 'T', 'h', 'd'};
    midifix::PutU32BE(out, length);
    out.insert(out.end(), {0, static_cast<std::uint8_t>(format), 0, static_cast<std::uint8_t>(tracks),
                           static_cast<std::uint8_t>(division >> 8), static_cast<std::uint8_t>(division)});
    return out;
  };
  Track good;
  good.NoteOn(0, 0, 60, 100).End(10);
  struct Refused {
    const char* name;
    Bytes file;
    const char* error;
  };
  // After the 14-byte header and 'MTrk', bytes 18 to 21 hold the track's big-endian length, so
  // byte 21 is its low byte.
  Bytes pastEnd = midifix::File(0, 96, {good});
  pastEnd[21] += 1;  // the track's length one byte past the file
  // A valid header followed only by an empty 'JUNK' chunk: the file can be walked to its end
  // without meeting an MTrk chunk.
  Bytes noTrack = header(6, 0, 1, 96);
  noTrack.insert(noTrack.end(), {'J', 'U', 'N', 'K', 0, 0, 0, 0});
  // Each file must be refused with exactly this error text: format 0 allows one track, a length of
  // 60 runs past the 14 bytes, and -23 is not a frame rate the reader accepts.
  const Refused refused[] = {
      {"not MIDI", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0}, "no MThd header"},
      {"empty", Bytes{}, "no MThd header"},
      {"header length 5", header(5, 0, 1, 96), "bad header length"},
      {"header length past the file", header(60, 0, 1, 96), "bad header length"},
      {"format 2", midifix::File(2, 96, {good}), "format other than 0 and 1"},
      {"format 0 with two tracks", midifix::File(0, 96, {good, good}), "bad track count"},
      {"no tracks announced", header(6, 1, 0, 96), "bad track count"},
      {"division 0", midifix::File(0, 0, {good}), "bad division"},
      {"SMPTE 23 frames", midifix::File(0, static_cast<std::uint16_t>((0x100 - 23) << 8 | 4), {good}),
       "bad SMPTE frame rate"},
      {"chunk length past the end", pastEnd, "chunk length past the end of the file"},
      {"no track chunk", noTrack, "no track"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    KMidiSequence s;
    std::string error;
    EXPECT_FALSE(KReadMidiFile(r.file.data(), r.file.size(), &s, &error));
    EXPECT_EQ(r.error, error);
  }

  // A fault inside a track's events ends that track instead of refusing the file; eventsKept
  // counts the events read before the fault.
  struct Damaged {
    const char* name;
    Track track;
    std::size_t eventsKept;
  };
  auto first = [] {
    Track t;
    t.NoteOn(0, 0, 60, 100);
    return t;
  };
  std::vector<Damaged> damaged;
  // After the note on comes a delta of five bytes, four with the top bit set and then 0x00, longer
  // than the reader accepts, so only the note on is kept.
  damaged.push_back({"variable-length number of five bytes", first(), 1});
  damaged.back().track.data.insert(damaged.back().track.data.end(), {0x80, 0x80, 0x80, 0x80, 0x00, 0x90, 1, 1});
  // The track opens with a data byte and no status before it, so not even one event can be kept.
  damaged.push_back({"running status without status", Track{}.Event(0, {0x3C, 0x40}), 0});
  // The tempo of 0 at tick 1 ends the track there, so the note on after it is lost.
  damaged.push_back({"tempo 0", first().Tempo(1, 0).NoteOn(1, 0, 62, 1), 1});
  // The velocity byte 0x90 has its top bit set, which a data byte may not have.
  damaged.push_back({"data byte with its top bit", first().Event(1, {0x90, 0x3C, 0x90}), 1});
  // The chunk ends after the key, before the velocity byte.
  damaged.push_back({"event cut by the chunk's end", first().Event(1, {0x90, 0x3C}), 1});
  // The one-byte system message 0xF8 counts as damage, so the note on after it is dropped.
  damaged.push_back({"system message", first().Event(1, {0xF8}).NoteOn(0, 0, 1, 1), 1});
  // The meta length 0x7F claims 127 bytes but only 'a' remains in the chunk.
  damaged.push_back({"meta length past the chunk", first().Event(1, {0xFF, 0x01, 0x7F, 'a'}), 1});
  // Each damaged track goes into a format 0 file at 96 ticks a quarter; the file must still read,
  // with one damaged track and eventsKept events.
  for (const Damaged& d : damaged) {
    SCOPED_TRACE(d.name);
    Bytes f = midifix::File(0, 96, {d.track});
    KMidiSequence s;
    std::string error;
    ASSERT_TRUE(KReadMidiFile(f.data(), f.size(), &s, &error)) << error;
    EXPECT_EQ(1, s.DamagedTracks);
    EXPECT_EQ(d.eventsKept, s.Events.size());
  }
}

// Every cut of a good file is refused or read as a prefix of the whole file's events.
TEST(MidiFileTest, ReadsEveryCutOfAFileSafely) {
  Track conductor;
  conductor.Tempo(0, 400000).End(960);
  Track notes;
  // Event(5, {61, 90}) has no status and reuses 0x93 from the note on before it.
  notes.Program(0, 3, 12).NoteOn(10, 3, 60, 100).Event(5, {61, 90}).NoteOff(100, 3, 60).End(20);
  const Bytes whole = midifix::File(1, 240, {conductor, notes});
  KMidiSequence full;
  // A null error pointer is passed here, so the reader must read without writing error text.
  ASSERT_TRUE(KReadMidiFile(whole.data(), whole.size(), &full, nullptr));
  // Every strictly shorter prefix is tried, from the empty file through one byte short of the
  // whole.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    KMidiSequence s;
    // A refused cut is acceptable; a read cut may stop early but must not produce events the whole
    // file does not have.
    if (!KReadMidiFile(part.data(), part.size(), &s, nullptr)) continue;
    ASSERT_LE(s.Events.size(), full.Events.size());
    for (std::size_t i = 0; i < s.Events.size(); ++i) EXPECT_EQ(full.Events[i].Status, s.Events[i].Status);
  }
}

// ---- MCI's sequencer device -------------------------------------------------------------------------------------

constexpr unsigned kPass = K_AUDIO_PASS_FRAMES;

// Notices are taken from the queue with PeekMessage and never dispatched, so default handling is
// all the window needs.
K_LRESULT NoticeWindowProc(K_HWND w, K_UINT m, K_WPARAM wp, K_LPARAM lp) { return K_DefWindowProcA(w, m, wp, lp); }

// Each test runs with manual audio rendering, so sound and notices advance only by the passes the
// test renders, plus a headless notice window, captured debug output and a fresh folder for the
// MIDI file.
class MciSequencerTest : public testing::Test {
 protected:
  void SetUp() override {
    K_TestSetAudioManualRender(true);
    // Cleared at the start and the end because one test points it at a missing file.
    K_TestSetMidiSoundFont(nullptr);
    ASSERT_TRUE(KWindowTest_Reset("headless"));  // the notices' window
    K_TestCaptureDebugOutput(true);
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's name.
    char pattern[] = "/tmp/kvmidiXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    folder_ = pattern;
    K_WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = NoticeWindowProc;
    wc.lpszClassName = "KelvoTestMciNotice";
    K_RegisterClassExA(&wc);
    window_ = K_CreateWindowExA(0, "KelvoTestMciNotice", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, window_);
  }
  void TearDown() override {
    // Every test must close each device it opens; the live voice count is checked after manual
    // render is turned off.
    EXPECT_EQ(0, K_TestGetOpenMciDeviceCount());
    K_DestroyWindow(window_);
    K_UnregisterClassA("KelvoTestMciNotice", nullptr);
    K_TestSetMidiSoundFont(nullptr);
    K_TestCaptureDebugOutput(false);
    K_TestSetAudioManualRender(false);
    EXPECT_EQ(0, K_TestGetLiveAudioVoiceCount());
    std::system(("rm -rf " + folder_).c_str());
  }

  // Saves the file and opens it: the device id, or 0 with the error in `error`.
  K_MCIDEVICEID Open(const Bytes& file, K_MCIERROR* error = nullptr) {
    // Every Open writes the same music.mid, replacing the one before.
    std::string path = folder_ + "/music.mid";
    EXPECT_TRUE(midifix::WriteFile(path, file));
    K_MCI_OPEN_PARMSA open{};
    open.lpstrDeviceType = "sequencer";
    // The element is named in drive form, "C:" before the host path, the form this test relies on
    // MCI resolving.
    std::string windowsPath = "C:" + path;
    open.lpstrElementName = windowsPath.c_str();
    K_MCIERROR e = K_mciSendCommandA(0, K_MCI_OPEN, K_MCI_OPEN_TYPE | K_MCI_OPEN_ELEMENT,
                                     reinterpret_cast<K_DWORD_PTR>(&open));
    if (error != nullptr) *error = e;
    // On success MCI fills wDeviceID in the open block; 0 stands for failure.
    return e == 0 ? open.wDeviceID : 0;
  }
  K_MCIERROR Play(K_MCIDEVICEID id, K_DWORD from = 0) {
    // The block holds the callback window, the start and an end that is ignored because K_MCI_TO
    // is not in the flags; K_MCI_NOTIFY makes the device post MM_MCINOTIFY to window_ when the
    // play ends or is cut off.
    K_MCI_PLAY_PARMS play{reinterpret_cast<K_DWORD_PTR>(window_), from, 0};
    return K_mciSendCommandA(id, K_MCI_PLAY, K_MCI_NOTIFY | K_MCI_FROM, reinterpret_cast<K_DWORD_PTR>(&play));
  }
  K_MCIERROR Close(K_MCIDEVICEID id) { return K_mciSendCommandA(id, K_MCI_CLOSE, 0, 0); }
  // The notices waiting on the window, as "code id" texts.
  std::vector<std::string> TakeNotices() {
    std::vector<std::string> out;
    K_MSG msg;
    // Only MM_MCINOTIFY for window_ is removed; wParam is the notice code (1 on success and 4 on
    // abort in these tests) and lParam the device id.
    while (K_PeekMessageA(&msg, window_, K_MM_MCINOTIFY, K_MM_MCINOTIFY, K_PM_REMOVE))
      out.push_back(std::to_string(msg.wParam) + " " + std::to_string(msg.lParam));
    return out;
  }
  std::vector<float> Render(unsigned passes) {
    // Interleaved stereo: two floats a frame, kPass frames a pass.
    std::vector<float> out(static_cast<std::size_t>(passes) * kPass * 2);
    EXPECT_TRUE(K_TestRenderAudioPasses(passes, out.data()));
    return out;
  }

  std::string folder_;
  K_HWND window_ = nullptr;
};

// FluidSynth itself, with the same sound font at the output rate, fed the tune's events at their samples.
std::vector<float> RenderTuneDirectly(std::size_t frames) {
  fluid_settings_t* settings = new_fluid_settings();
  fluid_settings_setnum(settings, "synth.sample-rate", 44100.0);
  fluid_synth_t* synth = new_fluid_synth(settings);
  EXPECT_NE(FLUID_FAILED, fluid_synth_sfload(synth, KMidiSoundFontPath().c_str(), 1));
  std::vector<float> left(frames), right(frames), out(frames * 2);
  struct At {
    std::size_t sample;
    std::function<void()> send;
  };
  // The samples match the reader's positions for TwoNoteTune, with the program change and the
  // first note on at sample 0 in file order.
  const At events[] = {
      {0, [&] { fluid_synth_program_change(synth, 0, 0); fluid_synth_noteon(synth, 0, 60, 100); }},
      {22050, [&] { fluid_synth_noteoff(synth, 0, 60); }},
      {44100, [&] { fluid_synth_noteon(synth, 0, 67, 100); }},
      {66150, [&] { fluid_synth_noteoff(synth, 0, 67); }},
  };
  std::size_t done = 0;
  // Step i renders from done up to event i's sample and then sends event i, so each event acts
  // exactly there; step 4 renders the rest, so frames must be at least 66150 or until - done would
  // wrap.
  for (std::size_t i = 0; i <= 4; ++i) {
    std::size_t until = i < 4 ? events[i].sample : frames;
    fluid_synth_write_float(synth, static_cast<int>(until - done), left.data() + done, 0, 1, right.data() + done,
                            0, 1);
    done = until;
    if (i < 4) events[i].send();
  }
  // Interleaved into the layout the mixer returns, so the two can be compared sample by sample.
  for (std::size_t i = 0; i < frames; ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
  delete_fluid_synth(synth);
  delete_fluid_settings(settings);
  return out;
}

// Sum of squares of both channels over frames from to to, end excluded.
double Energy(const std::vector<float>& frames, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from * 2; i < to * 2; ++i) sum += static_cast<double>(frames[i]) * frames[i];
  return sum;
}

TEST_F(MciSequencerTest, PlaysLikeFluidSynthAndNotifiesInThePassOfTheEnd) {
  K_MCIDEVICEID id = Open(midifix::TwoNoteTune());
  ASSERT_NE(0u, id);
  std::vector<float> before = Render(2);  // an opened device that does not play is silent
  EXPECT_EQ(0.0, Energy(before, 0, 2 * kPass));
  ASSERT_EQ(0u, Play(id));
  // The tune ends at sample 88200, the last of pass 199 counted from the play.
  std::vector<float> played = Render(199);
  EXPECT_TRUE(TakeNotices().empty());
  std::vector<float> last = Render(1);
  // The 200th pass reaches sample 88200 and the device's success notice is posted within it.
  EXPECT_EQ(std::vector<std::string>{"1 " + std::to_string(id)}, TakeNotices());
  std::vector<float> tail = Render(20);
  played.insert(played.end(), last.begin(), last.end());
  played.insert(played.end(), tail.begin(), tail.end());

  const std::size_t frames = played.size() / 2;
  // 220 passes are 97020 frames, past the last event at 66150 as RenderTuneDirectly needs, and the
  // tail covers the decay.
  std::vector<float> reference = RenderTuneDirectly(frames);
  // Our output is FluidSynth's rounded to 16 bits.
  for (std::size_t i = 0; i < played.size(); ++i) {
    // Half a 16-bit step (0.5 / 32768) is the most rounding can move a sample, plus 1e-7 for float
    // error; the first mismatch is reported and the loop stops to keep the log short.
    if (std::fabs(played[i] - reference[i]) > 0.5f / 32768.0f + 1e-7f) {
      ADD_FAILURE() << "sample " << i / 2 << (i % 2 ? " right: " : " left: ") << played[i] << " vs "
                    << reference[i];
      break;
    }
  }
  // Sound where the notes are: the second note's start is louder than the rest before it.
  EXPECT_GT(Energy(played, 0, 2205), 0.05);
  // The 2205 frames from 44100, where the second note starts, against the 2205 frames of rest just
  // before it.
  EXPECT_GT(Energy(played, 44100, 46305), 4 * Energy(played, 41895, 44100));
  EXPECT_EQ(0u, Close(id));
  EXPECT_TRUE(TakeNotices().empty());  // nothing was waiting to notify
}

TEST_F(MciSequencerTest, WithoutTheSoundFontIsSilentWithTheSameNotice) {
  // The font path names a file that is not there, yet the open below must still succeed.
  K_TestSetMidiSoundFont((folder_ + "/missing.sf2").c_str());
  K_MCIDEVICEID id = Open(midifix::TwoNoteTune());
  ASSERT_NE(0u, id);
  ASSERT_EQ(0u, Play(id));
  std::vector<float> played = Render(199);
  EXPECT_TRUE(TakeNotices().empty());
  Render(1);
  // With no font the device still keeps time: the success notice comes in the same 200th pass.
  EXPECT_EQ(std::vector<std::string>{"1 " + std::to_string(id)}, TakeNotices());
  EXPECT_EQ(0.0, Energy(played, 0, played.size() / 2));
  EXPECT_EQ(0u, Close(id));
}

TEST_F(MciSequencerTest, InterruptedPlaysNotifyAborted) {
  K_MCIDEVICEID id = Open(midifix::TwoNoteTune());
  ASSERT_NE(0u, id);
  ASSERT_EQ(0u, Play(id));
  Render(10);
  // The first play's notice is the abort code 4, waiting at once before any pass is rendered.
  ASSERT_EQ(0u, Play(id));  // a new play interrupts the first
  EXPECT_EQ(std::vector<std::string>{"4 " + std::to_string(id)}, TakeNotices());
  // Timing restarts with the second play, so 199 passes from it still give no notice.
  Render(199);  // the second play runs from its own start
  EXPECT_TRUE(TakeNotices().empty());
  Render(1);
  EXPECT_EQ(std::vector<std::string>{"1 " + std::to_string(id)}, TakeNotices());
  // Starting at 1000 ms leaves 88200 - 44100 = 44100 samples, 100 passes, so after 5 passes it is
  // still playing when closed.
  ASSERT_EQ(0u, Play(id, 1000));  // from one second: 44100 samples left
  Render(5);
  EXPECT_EQ(0u, Close(id));  // the close interrupts it
  EXPECT_EQ(std::vector<std::string>{"4 " + std::to_string(id)}, TakeNotices());
  // Once closed, the id is invalid for both close and play.
  EXPECT_EQ(K_MCIERR_INVALID_DEVICE_ID, Close(id));
  EXPECT_EQ(K_MCIERR_INVALID_DEVICE_ID, Play(id));
}

TEST_F(MciSequencerTest, RefusesWhatItCannotOpen) {
  K_MCIERROR e = 0;
  Bytes damaged = midifix::TwoNoteTune();
  // Ten bytes keep 'MThd' and the length field of 6 but only 2 of the 6 header bytes, so the
  // reader reports a bad header length and the open returns K_MCIERR_INVALID_FILE with the
  // reader's text in the debug output.
  damaged.resize(10);
  EXPECT_EQ(0u, Open(damaged, &e));
  EXPECT_EQ(K_MCIERR_INVALID_FILE, e);
  EXPECT_NE(std::string::npos, K_TestReadDebugOutput().find("MCI: not a MIDI file: bad header length"));

  K_MCI_OPEN_PARMSA open{};
  std::string missing = "C:" + folder_ + "/none.mid";
  open.lpstrDeviceType = "sequencer";
  open.lpstrElementName = missing.c_str();
  EXPECT_EQ(K_MCIERR_FILE_NOT_FOUND, K_mciSendCommandA(0, K_MCI_OPEN, K_MCI_OPEN_TYPE | K_MCI_OPEN_ELEMENT,
                                                       reinterpret_cast<K_DWORD_PTR>(&open)));
  // Only the sequencer type is opened here; the same element with waveaudio is refused by device
  // name.
  open.lpstrDeviceType = "waveaudio";
  EXPECT_EQ(K_MCIERR_INVALID_DEVICE_NAME, K_mciSendCommandA(0, K_MCI_OPEN, K_MCI_OPEN_TYPE | K_MCI_OPEN_ELEMENT,
                                                            reinterpret_cast<K_DWORD_PTR>(&open)));
  EXPECT_EQ(K_MCIERR_NULL_PARAMETER_BLOCK, K_mciSendCommandA(0, K_MCI_OPEN, K_MCI_OPEN_ELEMENT, 0));
  EXPECT_EQ(K_MCIERR_UNRECOGNIZED_COMMAND, K_mciSendCommandA(1, 0x0807, 0, 0));
}

// A device playing in another mixer loses its voice when that mixer's mastering voice goes, and still closes.
TEST_F(MciSequencerTest, SurvivesTheMixerGoingFirst) {
  // A second mixer made by the test beside the layer's own, which the device plays into.
  auto* mixer = new KAudioMixer;
  K_IXAudio2MasteringVoice* master = nullptr;
  ASSERT_TRUE(K_SUCCEEDED(mixer->CreateMasteringVoice(&master, 0, 0, false)));
  K_MCIDEVICEID id = Open(midifix::TwoNoteTune());
  ASSERT_NE(0u, id);
  ASSERT_EQ(0u, Play(id));
  // A null output renders the passes without copying the samples out.
  ASSERT_TRUE(K_TestRenderAudioPasses(3, nullptr));
  EXPECT_EQ(2, K_TestGetLiveAudioVoiceCount());
  master->DestroyVoice();
  delete mixer;
  // Destroying the mastering voice and deleting the mixer leaves no live voice, the device's
  // included, and the close must still succeed afterwards.
  EXPECT_EQ(0, K_TestGetLiveAudioVoiceCount());
  EXPECT_EQ(0u, Close(id));
}

}  // namespace
