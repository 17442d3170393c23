# Type hints of the package varlo; help(varlo) documents what they mean.
import builtins
import os
from dataclasses import dataclass
from concurrent.futures import Executor
from typing import Iterable, List, NamedTuple, Literal, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

_Rate = Union[int, float, str, np.integer, np.floating]
_Path = Union[str, bytes, os.PathLike]
_DType = npt.DTypeLike
_Threads = Union[int, Literal["auto"]]
_Dither = Union[int, Literal["auto"]]
_Profile = Literal["high", "standard", "fast"]
_Phase = Literal["linear", "minimum"]

class Error(Exception): ...

def resample(
    x: npt.ArrayLike,
    in_rate: _Rate,
    out_rate: _Rate,
    *,
    axis: int = 0,
    dtype: Optional[_DType] = None,
    bits: Optional[int] = None,
    input_bits: Optional[int] = None,
    profile: _Profile = "high",
    threads: _Threads = 1,
    dither: _Dither = 0,
    pdf: int = 0,
    pdf_amplitude: Optional[float] = None,
    attenuation_db: float = 0.0,
    phase: _Phase = "linear",
) -> np.ndarray: ...

class Stream:
    def __init__(
        self,
        in_rate: _Rate,
        out_rate: _Rate,
        channels: int,
        dtype: _DType,
        *,
        out_dtype: Optional[_DType] = None,
        axis: int = 0,
        bits: Optional[int] = None,
        input_bits: Optional[int] = None,
        profile: _Profile = "high",
        threads: _Threads = 1,
        dither: _Dither = 0,
        pdf: int = 0,
        pdf_amplitude: Optional[float] = None,
        attenuation_db: float = 0.0,
        phase: _Phase = "linear",
    ) -> None: ...
    def process(self, x: npt.ArrayLike, last: bool = False) -> np.ndarray: ...
    def output_length(self, n: int) -> int: ...
    @property
    def peak(self) -> float: ...
    @property
    def latency(self) -> int: ...
    @property
    def in_rate(self) -> int: ...
    @property
    def out_rate(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def dtype(self) -> np.dtype: ...
    @property
    def out_dtype(self) -> np.dtype: ...
    @property
    def axis(self) -> int: ...
    @property
    def profile(self) -> str: ...
    @property
    def threads(self) -> _Threads: ...
    @property
    def bits(self) -> Optional[int]: ...
    @property
    def input_bits(self) -> Optional[int]: ...
    @property
    def dither(self) -> int: ...
    @property
    def pdf(self) -> int: ...
    @property
    def pdf_amplitude(self) -> Optional[float]: ...
    @property
    def attenuation_db(self) -> float: ...

@dataclass(frozen=True)
class Report:
    # None in a Report of convert_many for a source that was not converted.
    source_rate: int
    rate: int
    channels: int
    source_bits: int
    source_float: bool
    bits: Union[int, str]
    format: str
    dither: int
    frames_in: int
    frames_out: int
    peak: float
    sample_peak: float
    clipped: int
    warnings: Tuple[str, ...]
    status: Literal["converted", "skipped", "failed"] = "converted"
    message: str = ""
    source: Optional[str] = None
    destination: Optional[str] = None
    manifest: Optional[str] = None

@dataclass(frozen=True)
class Chunk:
    id: str
    bytes: int
    count: int

class Picture(NamedTuple):
    type: int
    mime: str
    width: int
    height: int
    bytes: int

# Info.float is a field: the annotations after it name builtins.float.
@dataclass(frozen=True)
class Info:
    container: str
    format: str
    rate: int
    channels: int
    channel_mask: int
    bits: int
    word_bits: int
    float: bool
    frames: Optional[int]
    frames_present: Optional[int]
    duration: Optional[builtins.float]
    md5: Optional[str]
    tags: Tuple[Tuple[str, str], ...]
    chunks: Tuple[Chunk, ...]
    pictures: Tuple[Picture, ...]
    cues: Tuple[Tuple[int, int], ...]
    warnings: Tuple[str, ...]

def convert(
    source: _Path,
    destination: _Path,
    *,
    rate: Optional[_Rate] = None,
    bits: Union[int, Literal["32f", "64f"], None] = None,
    attenuation_db: float = 0.0,
    dither: _Dither = 0,
    pdf: int = 0,
    pdf_amplitude: Optional[float] = None,
    profile: _Profile = "high",
    threads: _Threads = 1,
    twopass: bool = False,
    normalize: bool = False,
    tmpfile: Optional[_Path] = None,
    format: Optional[Literal["wav", "flac"]] = None,
    flac_level: Optional[int] = None,
    phase: _Phase = "linear",
) -> Report: ...

def convert_many(
    sources: Union[_Path, Iterable[_Path]],
    output_dir: _Path,
    *,
    jobs: Optional[int] = None,
    executor: Optional[Executor] = None,
    overwrite: bool = False,
    skip_existing: bool = False,
    manifest: Optional[_Path] = None,
    rate: Optional[_Rate] = None,
    bits: Union[int, Literal["32f", "64f"], None] = None,
    attenuation_db: float = 0.0,
    dither: _Dither = 0,
    pdf: int = 0,
    pdf_amplitude: Optional[float] = None,
    profile: _Profile = "high",
    threads: _Threads = 1,
    twopass: bool = False,
    normalize: bool = False,
    format: Optional[Literal["wav", "flac"]] = None,
    flac_level: Optional[int] = None,
    phase: _Phase = "linear",
) -> List[Report]: ...

def info(path: _Path) -> Info: ...
