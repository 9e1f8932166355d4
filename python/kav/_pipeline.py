"""A fitted scikit-learn `Pipeline` whose last step is a kav model, read as that model: the
rows a caller hands over go through the earlier steps, and the columns are named as those
steps name their output (`get_feature_names_out`), so that features can be named as in the
data the pipeline was fitted on.

Nothing here imports scikit-learn: a pipeline is only ever met where the caller built one.
"""
from __future__ import annotations

import sys
from typing import Any, NamedTuple, Optional


class Step(NamedTuple):
    """What interprets a model: the last step of a pipeline, or the object itself."""

    model: Any
    """The fitted kav estimator or `KAV` model."""
    transform: Any
    """The earlier steps (a pipeline whose ``transform`` prepares rows), or None."""
    names: Optional[list[str]]
    """The names of the model's input columns as the earlier steps give them, or None."""

    def rows(self, X: Any) -> Any:
        """X as the model takes it: through the earlier steps of the pipeline."""
        return X if self.transform is None else self.transform.transform(X)

    def column(self, feature: Any) -> Any:
        """A feature named as the earlier steps name their output, as the index of the column
        the model reads; any other feature as it is (the model's to resolve)."""
        if not (isinstance(feature, str) and self.names is not None):
            return feature
        if feature not in self.names:
            raise ValueError(f"unknown feature name {feature!r}; the pipeline's steps before "
                             f"the model name their output {self.names}")
        return self.names.index(feature)


def final_step(obj: Any) -> Step:
    """`obj` unwrapped: a fitted Pipeline gives its last step, the transform made of the
    earlier steps and the names of their output columns; anything else is its own model."""
    if not _is_pipeline(obj):
        return Step(obj, None, None)
    if len(obj.steps) < 2:
        return Step(obj.steps[-1][1], None, None)
    earlier = obj[:-1]
    return Step(obj.steps[-1][1], earlier, _output_names(earlier))


def _is_pipeline(obj: Any) -> bool:
    # A Pipeline exists only where scikit-learn was imported: no import here.
    pipeline_module = sys.modules.get("sklearn.pipeline")
    return pipeline_module is not None and isinstance(obj, pipeline_module.Pipeline)


def _output_names(steps: Any) -> Optional[list[str]]:
    """The names of the columns `steps` produce, without the prefix a ColumnTransformer gives
    them ("remainder__carat" is "carat") where the names stay distinct without it; None when a
    step cannot name its output."""
    try:
        names = [str(name) for name in steps.get_feature_names_out()]
    except (AttributeError, ValueError, TypeError):
        return None
    short = [name.rpartition("__")[2] for name in names]
    return short if len(set(short)) == len(short) else names
