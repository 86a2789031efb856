// tinyalsa stand-in: the PCM calls the test tool makes (open, ready, start, error
// text, close) with the behaviour it relies on. Off the phone there is no sound
// card: a device "exists" when "<root>/dev/snd/pcmC<card>D<device>p" does, where
// root is the device root (platform/android/device_root.h); "start fail" in "<root>/.host/pcm.conf" makes starting
// fail. Every call is recorded in "<root>/.host/pcm.log". Plays nothing.
#pragma once

constexpr unsigned int PCM_OUT = 0x00000000;
constexpr unsigned int PCM_IN = 0x10000000;

enum pcm_format {
  PCM_FORMAT_S16_LE = 0,
  PCM_FORMAT_S32_LE = 1,
  PCM_FORMAT_S8 = 2,
  PCM_FORMAT_S24_LE = 3,
};

struct pcm_config {
  unsigned int channels;
  unsigned int rate;
  unsigned int period_size;  // frames
  unsigned int period_count;
  pcm_format format;
  unsigned int start_threshold;
  unsigned int stop_threshold;
  unsigned int silence_threshold;
};

struct pcm;

// Always returns an object; it carries the error when the device cannot be opened.
pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags, const pcm_config* config);
int pcm_is_ready(const pcm* p);  // 1 when open
int pcm_start(pcm* p);           // 0, or negative with the error text set
const char* pcm_get_error(const pcm* p);
int pcm_close(pcm* p);           // frees the object (not the shared one of a failed allocation)
