#!/bin/sh
# Regenerates the clips of the ISO media writer tests with Debian's ffmpeg.
# Each is a second or two of a 64x48 test pattern, small enough to check in.
#   bframes.flv    H.264 main, two B-frames, a key frame every 10 frames,
#                  25 fps, with AAC audio, in FLV (times in ms, composition
#                  offsets, avcC and length-prefixed samples per tag)
#   baseline.h264  H.264 baseline, Annex B byte stream with in-band SPS/PPS
set -e
cd "$(dirname "$0")"
ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=frequency=440:sample_rate=22050 \
    -t 1.2 -c:v libx264 -profile:v main -bf 2 -g 10 -pix_fmt yuv420p -x264-params keyint_min=10:scenecut=0 \
    -c:a aac -b:a 24k -ac 1 -bitexact -f flv bframes.flv
ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -t 1.2 -c:v libx264 -profile:v baseline -g 10 \
    -pix_fmt yuv420p -x264-params keyint_min=10:scenecut=0 -bitexact -f h264 baseline.h264
