"""kav: boosted grid-tensor regression with a C++ core."""

from kav._kavcore import KAV, FitResult, GridTensor, InternalError, StagePredictor

__all__ = ["GridTensor", "FitResult", "StagePredictor", "KAV", "InternalError"]
