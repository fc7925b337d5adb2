"""Waiting for an event with a time limit, in a form a cancellation always ends.

`asyncio.wait_for` of Python 3.11 returns the awaited result when its task is cancelled in
the same loop step as the awaited future completes: the cancellation is lost. A feed loop
that waited so for its wake-up then went on for ever, and the panel's shutdown, which cancels
the feeds and awaits them, never ended."""
import asyncio


async def wait_set(event: asyncio.Event, timeout: float) -> bool:
    """Until the event is set or `timeout` seconds have passed; whether it is set."""
    waiter = asyncio.ensure_future(event.wait())
    try:
        await asyncio.wait({waiter}, timeout=timeout)
    finally:
        waiter.cancel()
    return event.is_set()
