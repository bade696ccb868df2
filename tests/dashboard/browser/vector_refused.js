// The vector page over stored settings the daemon refuses (a chunk overlap not below the chunk
// size, search_threads stored as text): the form shows the values in force, each refused setting
// is shown with its stored value and reason, a save that leaves them as stored says they stay
// refused instead of claiming success, and only once nothing is refused does a save say
// "Vector configuration saved".
'use strict';
const { args, waitUntil, waitForPageIdle, check, checkEqual, openPage, screenshot, waitForToast, run } = require('./harness');

run(async context => {
    const request = context.request;
    const api = args.base + '/api/v1';
    const page = await openPage(context, '/dashboard/vector');
    check(await waitForPageIdle(page), 'vector page loaded');

    checkEqual(await page.inputValue('#chunk-overlap'), '50', 'the overlap field shows the overlap in force');
    checkEqual(await page.inputValue('#chunk-size'), '500', 'the size field shows the size in force');
    const overlapNote = await page.textContent('#chunk-overlap ~ .refused-setting');
    checkEqual(overlapNote, 'Stored 900 refused: chunk_overlap must be less than chunk_size. In force: 50',
               'the refused overlap is shown beside its field with its reason');
    check(await page.isVisible('#vector-refused'), 'the refused settings are listed');
    const listed = await page.textContent('#vector-refused');
    check(listed.includes('search_threads') && listed.includes('"4"') && listed.includes('search_threads must be a number') &&
          listed.includes('in force: 4'), 'search_threads is listed with its stored value, reason and value in force: ' + listed);
    check(listed.includes('chunk_overlap must be less than chunk_size'), 'the overlap is listed: ' + listed);

    // Saved as shown: both stay refused, and the page says so.
    await page.click('text=Save Configuration');
    let toast = await waitForToast(page, 'stay refused');
    checkEqual(toast.className, 'alert alert-warning', 'a save that leaves settings refused is no success');
    check(toast.text.includes('chunk_overlap') && toast.text.includes('search_threads'), 'the toast names both: ' + toast.text);
    check(await waitForPageIdle(page), 'the page read the configuration again');
    let cfg = await (await request.get(api + '/vector/config')).json();
    checkEqual(cfg.chunk_overlap, 900, 'the stored overlap is kept, not replaced by the one in force');
    checkEqual(cfg.search_threads, '4', 'the stored search_threads is kept');

    // The overlap set anew: repaired; search_threads still refused.
    await page.fill('#chunk-overlap', '60');
    await page.click('text=Save Configuration');
    toast = await waitForToast(page, 'stay refused');
    checkEqual(toast.className, 'alert alert-warning', 'still refused: a warning');
    check(!toast.text.includes('chunk_overlap') && toast.text.includes('search_threads'), 'only search_threads stays: ' + toast.text);
    check(await waitForPageIdle(page), 'the page read the configuration again');
    checkEqual(await page.inputValue('#chunk-overlap'), '60', 'the field shows the overlap now in force');
    checkEqual(await page.locator('#chunk-overlap ~ .refused-setting').count(), 0, 'no note beside the repaired overlap');
    cfg = await (await request.get(api + '/vector/config')).json();
    checkEqual([cfg.chunk_size, cfg.chunk_overlap], [500, 60], 'size and overlap as the form showed them');

    // Nothing refused any more: a save is a success.
    check((await request.put(api + '/vector/config', { data: { search_threads: 8 } })).ok(), 'search_threads set anew');
    await page.reload();
    check(await waitForPageIdle(page), 'vector page loaded again');
    check(await waitUntil(async () => !(await page.isVisible('#vector-refused'))), 'no refused settings listed');
    await page.click('text=Save Configuration');
    checkEqual((await waitForToast(page, 'Vector configuration saved')).className, 'alert alert-success', 'the save is a success');
    checkEqual(page.errors, [], 'vector page without script errors');
    await screenshot(page, 'vector-refused');
    await page.close();
});
