#!/usr/bin/python3
"""Audio files tagged the way other taggers tag them, and every tag of a file as mutagen reads it.

  tag_fixtures.py tag FILE DIALECT   adds the dialect's tags to an audio file ffmpeg made
  tag_fixtures.py dump FILE          prints every frame, comment, atom and picture as JSON
  tag_fixtures.py set FILE KEY TEXT  sets one tag as a tagger would (mutagen's easy names: title, comment...)

mutagen is the independent reader: nothing here shares code with the program under test.
"""

import hashlib
import io
import json
import struct
import subprocess
import sys

import mutagen
from mutagen.flac import FLAC, Picture
from mutagen.id3 import (APIC, COMM, ID3, POPM, SYLT, TALB, TBPM, TCMP, TCON, TDRC, TIT2, TPE1, TPE2, TPOS,
                         TRCK, TSOP, TXXX, TYER, UFID, USLT, Encoding)
from mutagen.apev2 import APEv2, APENoHeaderError
from mutagen.id3 import RVAD, TRDA, TSIZ
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm
from mutagen.wave import WAVE
from mutagen.oggopus import OggOpus
from mutagen.oggvorbis import OggVorbis

def made_picture(colour, codec):
    """A small real picture made by the ffmpeg program."""
    return subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"color=c={colour}:s=16x16", "-frames:v", "1",
                           "-c:v", codec, "-f", "image2pipe", "-"], check=True, capture_output=True).stdout


JPEG = made_picture("red", "mjpeg")
PNG = made_picture("blue", "png")


def picture(kind, data, mime, desc):
    p = Picture()
    p.type = kind
    p.mime = mime
    p.desc = desc
    p.width = p.height = 16
    p.depth = 24
    p.data = data
    return p


def tag_mp3_v23(path):
    tags = ID3()
    tags.add(TIT2(encoding=Encoding.UTF16, text=["Canción de prueba"]))
    tags.add(TPE1(encoding=Encoding.LATIN1, text=["Rosa Lía"]))
    tags.add(TALB(encoding=Encoding.LATIN1, text=["Disco"]))
    tags.add(TPE2(encoding=Encoding.LATIN1, text=["Varios"]))
    tags.add(TRCK(encoding=Encoding.LATIN1, text=["3/12"]))
    tags.add(TPOS(encoding=Encoding.LATIN1, text=["1/2"]))
    tags.add(TYER(encoding=Encoding.LATIN1, text=["1999"]))
    tags.add(TCON(encoding=Encoding.LATIN1, text=["Flamenco"]))
    tags.add(TCMP(encoding=Encoding.LATIN1, text=["1"]))
    tags.add(TBPM(encoding=Encoding.LATIN1, text=["120"]))
    tags.add(TSOP(encoding=Encoding.LATIN1, text=["Lía, Rosa"]))
    tags.add(USLT(encoding=Encoding.UTF16, lang="spa", desc="", text="Primera línea\nSegunda línea"))
    tags.add(SYLT(encoding=Encoding.UTF16, lang="spa", format=2, type=1, desc="",
                  text=[("Primera línea", 1000), ("Segunda línea", 2500)]))
    tags.add(COMM(encoding=Encoding.LATIN1, lang="eng", desc="", text=["ripped by a friend"]))
    tags.add(POPM(email="rater@example.org", rating=196, count=7))
    tags.add(UFID(owner="http://musicbrainz.org", data=b"9f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"))
    tags.add(TXXX(encoding=Encoding.LATIN1, desc="replaygain_track_gain", text=["-3.10 dB"]))
    tags.add(TXXX(encoding=Encoding.LATIN1, desc="replaygain_track_peak", text=["0.912300"]))
    tags.add(TXXX(encoding=Encoding.LATIN1, desc="ARTISTS", text=["Rosa Lía", "Otro"]))
    tags.add(APIC(encoding=Encoding.LATIN1, mime="image/jpeg", type=3, desc="front", data=JPEG))
    tags.add(APIC(encoding=Encoding.LATIN1, mime="image/png", type=4, desc="back", data=PNG))
    tags.save(path, v2_version=3)


def tag_flac(path):
    f = FLAC(path)
    f["TITLE"] = "Canción de prueba"
    f["ARTIST"] = ["Rosa Lía", "Otro"]
    f["ALBUM"] = "Disco"
    f["ALBUMARTIST"] = "Varios"
    f["TRACKNUMBER"] = "3"
    f["TRACKTOTAL"] = "12"
    f["DISCNUMBER"] = "1"
    f["DISCTOTAL"] = "2"
    f["DATE"] = "1999-05-01"
    f["ORIGINALDATE"] = "1988"
    f["COMPILATION"] = "1"
    f["COMMENT"] = "ripped by a friend"
    f["LYRICS"] = "Primera línea\nSegunda línea"
    f["ARTISTSORT"] = "Lía, Rosa"
    f["MUSICBRAINZ_TRACKID"] = "9f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
    f["replaygain_track_gain"] = "-3.10 dB"
    f["replaygain_album_gain"] = "-2.50 dB"
    f.add_picture(picture(3, JPEG, "image/jpeg", "front"))
    f.add_picture(picture(4, PNG, "image/png", "back"))
    f.save()


def xiph_common(f):
    f["TITLE"] = "Canción de prueba"
    f["ARTIST"] = "Rosa Lía"
    f["ALBUM"] = "Disco"
    f["TRACKNUMBER"] = "3/12"
    f["DATE"] = "1999"
    f["COMMENT"] = "ripped by a friend"


def tag_opus(path):
    f = OggOpus(path)
    xiph_common(f)
    f["R128_TRACK_GAIN"] = "-512"
    f["R128_ALBUM_GAIN"] = "-256"
    f["METADATA_BLOCK_PICTURE"] = [
        __import__("base64").b64encode(picture(3, JPEG, "image/jpeg", "front").write()).decode("ascii"),
        __import__("base64").b64encode(picture(4, PNG, "image/png", "back").write()).decode("ascii"),
    ]
    f.save()


def tag_vorbis(path):
    f = OggVorbis(path)
    xiph_common(f)
    f["REPLAYGAIN_TRACK_GAIN"] = "-3.10 dB"
    f["REPLAYGAIN_TRACK_PEAK"] = "0.912300"
    f["UNSYNCEDLYRICS"] = "Primera línea"
    f.save()


def tag_m4a(path):
    f = MP4(path)
    f["\xa9nam"] = ["Canción de prueba"]
    f["\xa9ART"] = ["Rosa Lía"]
    f["\xa9alb"] = ["Disco"]
    f["aART"] = ["Varios"]
    f["\xa9day"] = ["1999"]
    f["\xa9gen"] = ["Flamenco"]
    f["trkn"] = [(3, 12)]
    f["disk"] = [(1, 2)]
    f["cpil"] = True
    f["tmpo"] = [120]
    f["soar"] = ["Lía, Rosa"]
    f["rtng"] = [1]
    f["\xa9lyr"] = ["Primera línea\nSegunda línea"]
    f["----:com.apple.iTunes:MusicBrainz Track Id"] = [MP4FreeForm(b"9f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")]
    f["----:com.apple.iTunes:iTunNORM"] = [MP4FreeForm(b" 00000A2C 00000A2C 00004E8E 00004E8E 00000000")]
    f["----:com.apple.iTunes:replaygain_track_gain"] = [MP4FreeForm(b"-3.10 dB")]
    f["----:com.apple.iTunes:replaygain_track_peak"] = [MP4FreeForm(b"0.912300")]
    f["covr"] = [MP4Cover(JPEG, imageformat=MP4Cover.FORMAT_JPEG), MP4Cover(PNG, imageformat=MP4Cover.FORMAT_PNG)]
    f.save()


def tag_mp3_v24_artists(path):
    tags = ID3()
    tags.add(TIT2(encoding=Encoding.UTF8, text=["Canción de prueba"]))
    tags.add(TPE1(encoding=Encoding.UTF8, text=["Rosa Lía", "Otro"]))
    tags.add(TALB(encoding=Encoding.UTF8, text=["Disco"]))
    tags.save(path, v2_version=4)


def tag_mp3_v23_old_frames(path):
    """The frames of ID3v2.3 that v2.4 dropped: RVAD, TSIZ, TRDA."""
    tags = ID3()
    tags.add(TIT2(encoding=Encoding.LATIN1, text=["Canción de prueba"]))
    tags.add(TPE1(encoding=Encoding.LATIN1, text=["Rosa Lía"]))
    tags.add(TYER(encoding=Encoding.LATIN1, text=["1999"]))
    tags.add(RVAD(adjustments=[256, 512], peaks=[1000, 2000]))
    tags.add(TSIZ(encoding=Encoding.LATIN1, text=["123456"]))
    tags.add(TRDA(encoding=Encoding.LATIN1, text=["1st May 1999"]))
    tags.save(path, v2_version=3)


def id3v1(title, artist, album, year, track, genre):
    field = lambda text, n: text.encode("latin-1").ljust(n, b"\0")
    return b"TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + year.encode() + field("", 28) + b"\0" + \
        bytes([track, genre])


def tag_mp3_ape_v1(path):
    """APEv2 and ID3v1 only, as old Windows taggers left MP3s (the file made without an ID3v2 tag)."""
    tags = APEv2()
    for key, value in {"Title": "Cancion vieja", "Artist": "Rosa Lia", "Album": "Disco", "Year": "1999", "Track": "3",
                       "Genre": "Rock"}.items():
        tags[key] = value
    tags.save(path)
    with open(path, "ab") as fh:
        fh.write(id3v1("Cancion vieja", "Rosa Lia", "Disco", "1999", 3, 17))


def footer_tag(frames):
    """An ID3v2.4 tag with a footer: header, frames (their size leaves the footer out) and the footer."""
    def syncsafe(n):
        return bytes([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f])

    def frame(fid, text):
        data = b"\x03" + text.encode("utf-8")
        return fid.encode() + syncsafe(len(data)) + b"\0\0" + data

    body = b"".join(frame(fid, text) for fid, text in frames)
    return b"ID3\x04\x00\x10" + syncsafe(len(body)) + body + b"3DI\x04\x00\x10" + syncsafe(len(body))


FOOTER_FRAMES = [("TIT2", "Canción al final"), ("TPE1", "Rosa Lía"), ("TALB", "Disco")]


def tag_mp3_footer(path):
    """The tag appended at the end, the file made without one in front."""
    with open(path, "ab") as fh:
        fh.write(footer_tag(FOOTER_FRAMES))


def tag_mp3_front_footer(path):
    """The tag in front, with a footer (the file made without one)."""
    with open(path, "rb") as fh:
        audio = fh.read()
    with open(path, "wb") as fh:
        fh.write(footer_tag(FOOTER_FRAMES) + audio)


def tag_wav(path):
    """An "id3 " chunk after the audio (the LIST INFO chunk the ffmpeg program wrote stays before it)."""
    f = WAVE(path)
    f.add_tags()
    f.tags.add(TIT2(encoding=Encoding.UTF8, text=["Canción de prueba"]))
    f.tags.add(TPE1(encoding=Encoding.UTF8, text=["Rosa Lía"]))
    f.tags.add(TALB(encoding=Encoding.UTF8, text=["Disco"]))
    f.tags.add(APIC(encoding=Encoding.LATIN1, mime="image/jpeg", type=3, desc="front", data=JPEG))
    f.save()


DIALECTS = {"mp3-v24-artists": tag_mp3_v24_artists, "mp3-v23-old-frames": tag_mp3_v23_old_frames,
            "mp3-ape-v1": tag_mp3_ape_v1, "mp3-footer": tag_mp3_footer,
            "mp3-front-footer": tag_mp3_front_footer, "wav": tag_wav,
            "mp3-v23": tag_mp3_v23, "flac": tag_flac, "opus": tag_opus, "vorbis": tag_vorbis, "m4a": tag_m4a}


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def id3_frame(frame):
    if isinstance(frame, APIC):
        return {"type": int(frame.type), "mime": frame.mime, "desc": frame.desc, "data": digest(frame.data),
                "encoding": int(frame.encoding)}
    return repr(frame)


def picture_entry(p):
    return {"type": int(p.type), "mime": p.mime, "desc": p.desc, "data": digest(p.data)}


def riff_chunks(path):
    """The top-level chunks of a RIFF file in their order ("LIST/INFO" for an INFO list)."""
    with open(path, "rb") as fh:
        data = fh.read()
    at, out = 12, []
    while at + 8 <= len(data):
        cid = data[at:at + 4].decode("latin-1")
        size = struct.unpack("<I", data[at + 4:at + 8])[0]
        out.append(cid + ("/" + data[at + 8:at + 12].decode("latin-1") if cid == "LIST" else ""))
        at += 8 + size + (size & 1)
    return out


def appended_id3(path):
    """The frames of an ID3v2.4 tag appended at the end (found by its "3DI" footer, before an ID3v1 tag)."""
    with open(path, "rb") as fh:
        data = fh.read()
    end = len(data) - 128 if data[-128:-125] == b"TAG" else len(data)
    footer = data[end - 10:end]
    if not footer.startswith(b"3DI"):
        return None
    size = 0
    for b in footer[6:10]:
        size = (size << 7) | (b & 0x7f)
    start = end - 20 - size
    tags = ID3(io.BytesIO(data[start:end]), translate=False)
    return {"version": list(tags.version), "footer": bool(data[start + 5] & 0x10),
            "frames": {key: id3_frame(frame) for key, frame in sorted(tags.items())}}


def dump(path):
    f = mutagen.File(path)
    out = {"format": type(f).__name__, "tags": {}, "pictures": []}
    if f is None:
        return {"format": None}
    tags = f.tags
    if isinstance(f, WAVE):
        out["chunks"] = riff_chunks(path)
    if isinstance(tags, ID3):
        # The frames as the file holds them (a v2.3 tag keeps its TYER), not as mutagen would upgrade them.
        tags = f.tags if isinstance(f, WAVE) else ID3(path, translate=False)
        out["id3_version"] = list(tags.version)
        with open(path, "rb") as fh:
            head = fh.read(6)
        if head.startswith(b"ID3") and head[5] & 0x10:
            out["id3_footer"] = True
        for key, frame in sorted(tags.items()):
            out["tags"][key] = id3_frame(frame)
        out["pictures"] = [id3_frame(fr) for fr in tags.getall("APIC")]
    elif isinstance(f, MP4):
        for key, value in sorted((tags or {}).items()):
            if key == "covr":
                out["pictures"] = [{"format": int(c.imageformat), "data": digest(bytes(c))} for c in value]
            else:
                out["tags"][key] = repr(value)
    elif tags is not None:
        # Vorbis comments: names are not case-sensitive; values keep their order within a name.
        pairs = {}
        for key, value in tags:
            if key.lower() == "metadata_block_picture":
                raw = __import__("base64").b64decode(value)
                out["pictures"].append(picture_entry(Picture(raw)))
                continue
            pairs.setdefault(key.lower(), []).append(value)
        out["tags"] = pairs
    appended = appended_id3(path)
    if appended is not None:
        out["appended_id3"] = appended
    try:
        out["ape"] = {key: str(value) for key, value in APEv2(path).items()}
    except APENoHeaderError:
        pass
    if isinstance(f, FLAC):
        out["pictures"] = [picture_entry(p) for p in f.pictures] + out["pictures"]
        out["blocks"] = sorted(type(b).__name__ for b in f.metadata_blocks if type(b).__name__ != "Padding")
    if isinstance(f, OggOpus):
        # The header's output gain (bytes 16-17 of OpusHead), which R128 gains come on top of.
        with open(path, "rb") as fh:
            data = fh.read(4096)
        at = data.find(b"OpusHead")
        out["opus_output_gain"] = struct.unpack("<h", data[at + 16:at + 18])[0]
    return out


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "tag":
        DIALECTS[sys.argv[3]](sys.argv[2])
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "set":
        f = mutagen.File(sys.argv[2], easy=True)
        f[sys.argv[3]] = sys.argv[4]
        f.save()
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "dump":
        print(json.dumps(dump(sys.argv[2]), ensure_ascii=False, sort_keys=True))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
