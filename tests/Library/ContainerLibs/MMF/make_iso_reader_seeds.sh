#!/usr/bin/env bash
# Writes the seed files of fuzz/iso_reader with Debian's ffmpeg: a few
# frames each, small enough to commit.
#   tests/Library/ContainerLibs/MMF/make_iso_reader_seeds.sh
set -euo pipefail
cd "$(dirname "$0")/../../../.."
out=fuzz/corpus/iso_reader
mkdir -p "$out"
video=(-f lavfi -i testsrc=size=32x24:rate=10)
audio=(-f lavfi -i sine=frequency=440:sample_rate=8000)
pcm=(-f lavfi -i sine=frequency=440:sample_rate=2000)
make() {
  local name=$1
  shift
  ffmpeg -v error -y -fflags +bitexact "$@" -t 0.6 -map_metadata -1 -flags +bitexact "$out/$name"
}
make h264_bframes_aac.mp4 "${video[@]}" "${audio[@]}" -pix_fmt yuv420p -c:v libx264 -bf 2 -g 3 -c:a aac -b:a 8k
make h264_faststart.mp4 "${video[@]}" -pix_fmt yuv420p -c:v libx264 -g 3 -movflags faststart
make h264_pcm.mov "${video[@]}" "${pcm[@]}" -pix_fmt yuv420p -c:v libx264 -g 3 -c:a pcm_s16le
make hevc_hvc1.mp4 "${video[@]}" -pix_fmt yuv420p -c:v libx265 -x265-params log-level=none:keyint=3 -tag:v hvc1
make mjpeg_u8.mov "${video[@]}" "${pcm[@]}" -c:v mjpeg -c:a pcm_u8
make itsoffset_aac.mp4 "${video[@]}" -itsoffset 0.2 "${audio[@]}" -pix_fmt yuv420p -c:v libx264 -g 3 -c:a aac -b:a 8k
make fragmented.mp4 "${video[@]}" -pix_fmt yuv420p -c:v libx264 -g 3 -movflags frag_keyframe+empty_moov
ls -l "$out"
