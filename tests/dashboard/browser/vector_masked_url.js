// The vector page shows a stored embedding URL with its credentials masked. Saved with only the
// path changed (same scheme, host and port), the daemon keeps the stored credentials; saved naming
// another port or host, the save is refused as an error asking for them, and the field shows what
// the daemon still holds.
'use strict';
const { args, waitForPageIdle, check, checkEqual, openPage, screenshot, waitForToast, run } = require('./harness');

run(async context => {
    const request = context.request;
    const api = args.base + '/api/v1';
    const config = await (await request.get(api + '/vector/config')).json();
    Object.assign(config, { enabled: true, storage_path: args.vectors });
    Object.assign(config.embedding, { type: 0, url: 'http://admin:hunter2@127.0.0.1:' + args['stored-port'] + '/', dimension: 64 });
    const put = await request.put(api + '/vector/config', { data: config });
    check(put.ok(), 'vector storage on with a URL holding credentials (' + put.status() + ')');

    const page = await openPage(context, '/dashboard/vector');
    check(await waitForPageIdle(page), 'vector page loaded');
    const shown = 'http://***@127.0.0.1:' + args['stored-port'] + '/';
    checkEqual(await page.inputValue('#embedding-url'), shown, 'the field shows the URL masked');

    // Only the path changed, as an operator edits the field.
    const moved = 'http://***@127.0.0.1:' + args['stored-port'] + '/v1/';
    await page.fill('#embedding-url', moved);
    await page.click('text=Save Configuration');
    checkEqual((await waitForToast(page, 'Vector configuration saved')).className, 'alert alert-success', 'the save with the same origin is taken');
    check(await waitForPageIdle(page), 'the page read the configuration again');
    checkEqual(await page.inputValue('#embedding-url'), moved, 'the field shows the new path, still masked');

    // Another port or host: the mask would be sent as the credentials there.
    for (const other of ['http://***@127.0.0.1:' + args['other-port'] + '/v1/',
                         'http://***@localhost:' + args['stored-port'] + '/v1/']) {
        await page.fill('#embedding-url', other);
        await page.click('text=Save Configuration');
        const refused = await waitForToast(page, 'URL holds the mask *** in place of its credentials: write them out');
        checkEqual(refused.className, 'alert alert-danger', 'the save naming ' + other + ' is refused as an error');
        check(await waitForPageIdle(page), 'the page read the configuration again');
        checkEqual(await page.inputValue('#embedding-url'), moved, 'the field shows what the daemon holds');
    }
    checkEqual(page.errors, [], 'vector page without script errors');
    await screenshot(page, 'vector-masked-url');
    await page.close();
});
