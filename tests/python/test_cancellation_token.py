"""CancellationToken: a flag that any thread may set and clear."""

import threading

import pytest

from tessul import CancellationToken


def test_flag_moves_between_clear_and_set():
    token = CancellationToken()
    assert token.is_cancelled() is False
    assert token.cancel() is None
    assert token.is_cancelled() is True
    token.cancel()
    assert token.is_cancelled() is True
    assert token.reset() is None
    assert token.is_cancelled() is False
    token.reset()
    assert token.is_cancelled() is False
    token.cancel()
    assert token.is_cancelled() is True


def test_tokens_are_independent():
    a, b = CancellationToken(), CancellationToken()
    a.cancel()
    assert (a.is_cancelled(), b.is_cancelled()) == (True, False)


def test_cancel_from_another_thread_is_seen():
    token = CancellationToken()
    worker = threading.Thread(target=token.cancel)
    worker.start()
    worker.join(timeout=10)
    assert not worker.is_alive()
    assert token.is_cancelled() is True


@pytest.mark.parametrize(
    "call",
    [
        lambda: CancellationToken(True),
        lambda: CancellationToken(cancelled=True),
        lambda: CancellationToken().cancel(1),
        lambda: CancellationToken().is_cancelled(1),
        lambda: CancellationToken().reset(now=True),
    ],
    ids=["positional", "keyword", "cancel", "is_cancelled", "reset"],
)
def test_no_arguments_accepted(call):
    with pytest.raises(TypeError):
        call()
