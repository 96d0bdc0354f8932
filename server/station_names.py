"""The names file: per station a name, a place and the readings expected per block and day;
per block a name, a unit and the hours after which one value counts as stuck; and each
station's enabled and weak flags as the stations file has them, so that the status runs for a
user who may not read the password hashes. JSON, which both servers read alike:

    {"stations": {"1": {"name": "Hilltop", "place": "North ridge", "expected_per_day": 24,
                        "enabled": true, "weak": false,
                        "blocks": {"2": {"name": "Rain", "unit": "mm", "stuck_hours": 0}}}}}

stations.py writes it (a change at a time, under a lock beside it) and rewrites the flags with
every change of the stations file it is named with.
"""

import json
from dataclasses import dataclass, field

import station_passwords as passwords

MODE = 0o644  # for the monitoring user too: it holds no secret


class NamesError(Exception):
    """The names file cannot be read or is not of this form."""


@dataclass
class Flags:
    """A station's entry as the status needs it, without its secret."""

    disabled: bool
    weak: bool


@dataclass
class Names:
    name: str = ""
    place: str = ""
    expected: int | None = None  # readings per block and day; None: from the history
    blocks: dict = field(default_factory=dict)  # block id -> {"name", "unit", "stuck_hours"}

    def stuck_hours(self, block, default):
        return self.blocks.get(block, {}).get("stuck_hours", default)

    def block_label(self, block):
        """"block 2 (Rain)", or "block 2" without a name."""
        name = self.blocks.get(block, {}).get("name")
        return f"block {block} ({name})" if name else f"block {block}"

    def value_text(self, block, value):
        """"250 mm", or "250" without a unit."""
        unit = self.blocks.get(block, {}).get("unit")
        return f"{value} {unit}" if unit else str(value)


NONE = Names()


def load(path):
    """The file's content, {"stations": {}} for no file named or none there yet."""
    if not path:
        return {"stations": {}}
    try:
        with open(path, encoding="utf-8") as file:
            content = json.load(file)
    except FileNotFoundError:
        return {"stations": {}}
    except OSError as error:
        raise NamesError(f"{path}: {error.strerror}") from None
    except ValueError as error:
        raise NamesError(f"{path}: not JSON: {error}") from None
    if not isinstance(content, dict) or not isinstance(content.get("stations"), dict):
        raise NamesError(f'{path}: no "stations" object')
    return content


def read(path):
    """Station id -> Names of the file; NamesError for one that is not of this form (edited
    by hand, say)."""
    found = {}
    try:
        for station, entry in load(path)["stations"].items():
            blocks = {int(block): dict(values) for block, values
                      in entry.get("blocks", {}).items()}
            for values in blocks.values():
                hours = values.get("stuck_hours", 0)
                if type(hours) not in (int, float) or not 0 <= hours < float("inf"):
                    raise ValueError(f"stuck_hours {hours!r}")
                if not all(isinstance(values.get(key, ""), str) for key in ("name", "unit")):
                    raise ValueError(f"block {values!r}")
            expected = entry.get("expected_per_day")
            if expected is not None and (type(expected) is not int or expected <= 0):
                raise ValueError(f"expected_per_day {expected!r}")
            if not all(isinstance(entry.get(key, ""), str) for key in ("name", "place")):
                raise ValueError(f"station {station}")
            found[int(station)] = Names(entry.get("name", ""), entry.get("place", ""), expected,
                                        blocks)
    except (AttributeError, TypeError, ValueError) as error:
        raise NamesError(f"{path}: not a names file: {error}") from None
    return found


def flags(path):
    """Station id -> Flags of the stations that the file has flags for."""
    return {int(station): Flags(not entry["enabled"], entry.get("weak", False))
            for station, entry in load(path)["stations"].items() if "enabled" in entry}


def change(path, update, wait=passwords.LOCK_WAIT):
    """Applies update(stations), which changes the file's "stations" object in place, and
    writes the file back at once; one change at a time."""
    with passwords.changing(path, wait):
        content = load(path)
        update(content["stations"])
        for station in [station for station, entry in content["stations"].items() if not entry]:
            del content["stations"][station]
        ordered = dict(sorted(content["stations"].items(), key=lambda item: int(item[0])))
        passwords.replace_file(path, json.dumps({"stations": ordered}, indent=1,
                                                ensure_ascii=False) + "\n", MODE)


def set_station(entry, values):
    """Sets the given values of a station's or a block's entry; an empty one is removed."""
    for key, value in values.items():
        if value is None:
            continue
        if value == "":
            entry.pop(key, None)
        else:
            entry[key] = value


def sync_flags(path, entries, wait=passwords.LOCK_WAIT):
    """The flags of every station as in the stations file's entries (id -> Entry); a station
    gone from it loses its flags, keeping its names."""
    def update(stations):
        for station, entry in stations.items():
            if int(station) not in entries:
                entry.pop("enabled", None)
                entry.pop("weak", None)
        for station, entry in entries.items():
            stations.setdefault(str(station), {}).update(enabled=not entry.disabled,
                                                         weak=entry.weak)
    if path:
        change(path, update, wait)
