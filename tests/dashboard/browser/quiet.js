// No page logs an error to the browser's console, at load or at its periodic refresh, on a daemon
// with vector storage off or on (--vector-on DIR turns it on at DIR first): the pages ask only
// what they will show, and the icon comes with the page, so /favicon.ico is never asked for.
// Toasts stack downward, each new one below the last.
'use strict';
const { args, SIZES, enableVectorStorage, waitForPageIdle, check, checkEqual, openPage, screenshot, run } = require('./harness');

const PAGES = ['/dashboard', '/dashboard/nfs', '/dashboard/storage', '/dashboard/databases', '/dashboard/vector',
    '/dashboard/science', '/dashboard/agents', '/dashboard/virozuzavi'];

run(async context => {
    const mode = args['vector-on'] ? 'vector storage on' : 'vector storage off';
    if (args['vector-on']) check(await enableVectorStorage(context.request, args['vector-on']), 'vector storage on');
    for (const path of PAGES) {
        // Recorded from before the page opens: a browser asks for the icon as the page loads.
        const asked = [];
        const record = r => asked.push(new URL(r.url()).pathname);
        context.on('request', record);
        const page = await openPage(context, path);
        check(await waitForPageIdle(page), path + ' (' + mode + '): loaded');
        // The periodic refresh, run at once; the page has handled every answer before the check
        // says that none was an error.
        await page.evaluate(() => runPageLoaders(false));
        check(await waitForPageIdle(page), path + ' (' + mode + '): refreshed');
        checkEqual(page.consoleErrors, [], path + ' (' + mode + '): no console error at load and refresh');
        context.off('request', record);
        checkEqual(asked.filter(p => p === '/favicon.ico'), [], path + ': the icon is part of the page');
        check(await page.evaluate(() => !!document.querySelector('link[rel~="icon"]')), path + ': declares its icon');
        checkEqual(page.errors, [], path + ' without script errors');
        await page.close();
    }

    for (const size of SIZES) {
        const page = await openPage(context, '/dashboard/storage', { width: size.width, height: size.height });
        check(await waitForPageIdle(page), 'storage page loaded at ' + size.name);
        // Measured as they are shown: toasts go away by themselves after a few seconds.
        const boxes = await page.evaluate(() => {
            showToast('First toast'); showToast('Second toast, a little longer than the first one', 'danger'); showToast('Third');
            return Array.from(document.querySelectorAll('.alert'), e => e.getBoundingClientRect().toJSON());
        });
        checkEqual(boxes.length, 3, 'three toasts shown');
        check(boxes.length === 3 && boxes[1].top >= boxes[0].bottom && boxes[2].top >= boxes[1].bottom,
            'toasts stack downward at ' + size.name + ': ' + JSON.stringify(boxes.map(b => [Math.round(b.top), Math.round(b.bottom)])));
        check(boxes.every(b => b.left >= 0 && b.right <= size.width), 'toasts inside the window at ' + size.name);
        await screenshot(page, 'toasts-' + size.name);
        await page.close();
    }
});
