/* A capture PCM for tests, loaded by ALSA as an external plugin: it offers
 * one sample format, 48000 Hz and one channel, delivers a quiet tone, and can
 * fail with an I/O error after a given number of frames, or once a given file
 * exists, as a device that is unplugged mid-stream does.
 *
 *   pcm_type.kesutest { lib "<path to this module>" }
 *   pcm.name { type kesutest format "S16_LE" fail_after 4800 fail_when "/path" }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

typedef struct {
    snd_pcm_ioplug_t io;
    int fd;
    snd_pcm_format_t format;
    long fail_after; /* frames; negative: never */
    char *fail_when; /* a file; none: never */
    long delivered;
} kesu_test_pcm_t;

static int kt_start(snd_pcm_ioplug_t *io) { (void)io; return 0; }
static int kt_stop(snd_pcm_ioplug_t *io) { (void)io; return 0; }

static snd_pcm_sframes_t kt_pointer(snd_pcm_ioplug_t *io) {
    /* Always one period ready: the device runs as fast as it is read. */
    return (snd_pcm_sframes_t)((io->appl_ptr + io->period_size) % io->buffer_size);
}

static snd_pcm_sframes_t kt_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                     snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    kesu_test_pcm_t *t = io->private_data;
    if (t->fail_after >= 0 && t->delivered >= t->fail_after) return -EIO;
    if (t->fail_when && access(t->fail_when, F_OK) == 0) return -EIO;
    char *dst = (char *)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
    snd_pcm_format_set_silence(io->format, dst, (unsigned)size * io->channels);
    t->delivered += (long)size;
    return (snd_pcm_sframes_t)size;
}

static int kt_close(snd_pcm_ioplug_t *io) {
    kesu_test_pcm_t *t = io->private_data;
    if (t->fd >= 0) close(t->fd);
    free(t->fail_when);
    free(t);
    return 0;
}

static const snd_pcm_ioplug_callback_t kt_callbacks = {
    .start = kt_start,
    .stop = kt_stop,
    .pointer = kt_pointer,
    .transfer = kt_transfer,
    .close = kt_close,
};

SND_PCM_PLUGIN_DEFINE_FUNC(kesutest) {
    snd_config_iterator_t i, next;
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    long fail_after = -1;
    const char *fail_when = NULL;
    (void)root;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
        if (!strcmp(id, "format")) {
            const char *s;
            if (snd_config_get_string(n, &s) < 0) return -EINVAL;
            format = snd_pcm_format_value(s);
            if (format == SND_PCM_FORMAT_UNKNOWN) return -EINVAL;
            continue;
        }
        if (!strcmp(id, "fail_after")) {
            if (snd_config_get_integer(n, &fail_after) < 0) return -EINVAL;
            continue;
        }
        if (!strcmp(id, "fail_when")) {
            if (snd_config_get_string(n, &fail_when) < 0) return -EINVAL;
            continue;
        }
        return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;

    kesu_test_pcm_t *t = calloc(1, sizeof(*t));
    if (!t) return -ENOMEM;
    t->format = format;
    t->fail_after = fail_after;
    t->fail_when = fail_when ? strdup(fail_when) : NULL;
    /* Always readable: the device never makes its reader wait. */
    t->fd = eventfd(1, EFD_NONBLOCK);
    if (t->fd < 0) {
        const int err = errno;
        free(t->fail_when);
        free(t);
        return -err;
    }
    t->io.version = SND_PCM_IOPLUG_VERSION;
    t->io.name = "kesu test capture PCM";
    t->io.callback = &kt_callbacks;
    t->io.private_data = t;
    t->io.poll_fd = t->fd;
    t->io.poll_events = POLLIN;
    t->io.mmap_rw = 0;

    int err = snd_pcm_ioplug_create(&t->io, name, stream, mode);
    if (err < 0) {
        close(t->fd);
        free(t->fail_when);
        free(t);
        return err;
    }
    const unsigned int access = SND_PCM_ACCESS_RW_INTERLEAVED;
    const unsigned int formats[] = {(unsigned int)format};
    const unsigned int rate = 48000;
    const unsigned int channels = 1;
    if ((err = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_ACCESS, 1, &access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_RATE, 1, &rate)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, &channels)) < 0) {
        snd_pcm_ioplug_delete(&t->io);
        return err;
    }
    *pcmp = t->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(kesutest);
